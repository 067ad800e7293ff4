// Checks and decodes the structures of layout.h. Whatever takes a ByteView reports damage the way
// that view reports an access out of bounds, so each reader gets its own kind of error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/byte_view.h"
#include "formats/refs/layout.h"

namespace refs {

struct Geometry {
  uint8_t majorVersion = 0;
  uint64_t sectorCount = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterSize = 0;
  uint64_t serialNumber = 0;

  uint64_t ClusterCount() const { return sectorCount / sectorsPerCluster; }
  uint64_t ClustersPerBand() const { return kBandBytes / clusterSize; }
};

// Of the first `length` bytes of a boot sector, at least sizeof(BootSector).
uint16_t BootChecksum(ConstByteSpan sector, size_t length);

// `sector` is exactly one sector. Nothing unless it is a sound boot sector, of any version, for
// that sector size and for clusters of 4 or 64 KiB.
std::optional<Geometry> ParseBootSector(ConstByteSpan sector);

// Nothing for an unknown kind, or a length that does not go with it.
std::optional<ChecksumKind> ChecksumKindOf(const PageReference& reference);
uint64_t ComputeChecksum(ChecksumKind kind, ConstByteSpan data);

// Whether `block`, one cluster, is an intact structure that belongs at `cluster`.
bool IsValidSuperblock(ConstByteSpan block, uint64_t cluster);
bool IsValidCheckpoint(ConstByteSpan block, uint64_t cluster);

// The two forms of version 3. Older volumes pad the references of superblocks and checkpoints to
// 104 bytes and keep the container table's own pages in the first band; those that Windows 11
// formats (version 3.14) store bare references in their superblocks and keep those pages in the
// second band. The superblock's slot tells them apart, being known in both forms; the slots of
// checkpoints are not relied on for it.
enum class VolumeForm { Padded, Bare };

struct CurrentCheckpoint {
  Bytes block;
  VolumeForm form;  // Of the superblock that lists it.
};

// The valid checkpoint with the highest sequence number, the later of equals, among those that the
// first valid superblock lists. `readCluster` takes a physical cluster; damage goes to `onDamage`.
CurrentCheckpoint LoadCheckpoint(const Geometry& geometry,
                                 const std::function<Bytes(uint64_t)>& readCluster,
                                 OutOfBoundsHandler onDamage);
// Of a checkpoint that LoadCheckpoint answered. Each root takes a slot of the size of the
// checkpoint's own.
PageReference GetRootReference(ByteView checkpoint, uint32_t index);

// Translates virtual clusters: virtual band 2k is container k, and the odd bands are unused, except
// the second on volumes of the bare form. Container 0 is the start of the volume and translates to
// itself; it holds the table's own pages. Until the table's rows are added it knows only
// container 0.
class ContainerTable {
 public:
  ContainerTable(const Geometry& geometry, VolumeForm form);

  // Takes the rows in order. False for one that is damaged or out of place.
  [[nodiscard]] bool AddRow(ConstByteSpan key, ConstByteSpan value);
  // Ends the rows and puts them to use. False unless there is one for each band.
  [[nodiscard]] bool Complete();

  // Nothing for a cluster in an odd band other than the second of the bare form, in container 1 or
  // in an unknown container.
  std::optional<uint64_t> Translate(uint64_t virtualCluster) const;
  // The physical clusters of a page. Empty when the reference is damaged.
  std::vector<uint64_t> Locate(const PageReference& reference) const;

 private:
  uint64_t clusterCount_;
  uint64_t clustersPerBand_;
  VolumeForm form_;
  std::vector<uint64_t> firstClusters_ = {0, 0};
  size_t usable_ = 1;
};

// Whether `page` says that it is the referenced page of that tree. The checksum is not looked at.
bool IsTreePage(ConstByteSpan page, const PageReference& reference, const ObjectId& tree);

// One node of a B+ tree: what follows the header of a tree page, or a root embedded in a row. It
// does not own the bytes.
class TreeNode {
 public:
  struct Row {
    ByteView key;
    ByteView value;
    uint16_t flags;
  };

  explicit TreeNode(ByteView body);
  // A node of a version 1 volume: a shorter index header, and an index of whole row offsets.
  static TreeNode Version1(ByteView body);

  uint32_t RowCount() const { return header_.rowCount; }
  // A node without rows is a leaf.
  bool IsBranch() const;
  Row GetRow(uint32_t index) const;
  // In a branch: the page of the keys up to this row's, or of all the rest for the last row.
  PageReference GetChild(uint32_t index) const;
  // The bytes from an entry's start to the end of the node's data, for entries that are not rows.
  ByteView GetEntry(uint32_t index) const;

 private:
  TreeNode() = default;

  ByteView node_;  // From the index header on.
  IndexHeader header_;
  bool wholeOffsets_ = false;
};

}  // namespace refs
