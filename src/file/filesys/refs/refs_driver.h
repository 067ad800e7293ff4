// The read-only driver of ReFS volumes of version 3.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_error.h"
#include "file/filesys/buffer.h"
#include "file/filesys/filesys.h"
#include "file/filesys/refs/refs_tree_walk.h"
#include "formats/refs/volume.h"

namespace refs {

// The driver of ReFS volumes of version 3, else of version 1; null when the volume is none that it
// can read, or when a filter is given, which it does not know.
Ref<FileSystemMountHandler> CreateReFSDriver(const MountParameters& parameters);

// FileError::Corrupted, raised at the caller's statement, unless what was read is sound.
// The geometry of the boot sector, which both versions share, from the first sector that the
// caller read or else from the volume. Nothing unless it is sound.
std::optional<Geometry> ReadBootSector(FileSystemDriver& driver, const MountParameters& parameters);

// The directory objects that both versions share; refs_entries.h.
template <class Driver>
class TableDirectory;
template <class Driver>
class TableEntry;

class ReFSDriver : public FileSystemDriverWindows {
 public:
  class BTreeIterator;
  class ReFSFile;
  using ReFSDirectory = TableDirectory<ReFSDriver>;
  using ReFSIterator = TableEntry<ReFSDriver>;
  using RootReference = PageReference;

  using Comparison = KeyComparison;

  // Reads and checks all that the volume as a whole needs; throws FileError::Corrupted otherwise.
  explicit ReFSDriver(const MountParameters& parameters);
  ~ReFSDriver() override;

  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override { return label_; }
  int CompareNames(const file_identifier& first, const file_identifier& second) override;
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override { return "ReFS"; }
  // Each buffer remembers the checksum of the node that starts in it.
  uint32_t BufferExtraSize() override { return 16; }
  uint64_t RootDirectoryId() override { return 0; }

  const Geometry& VolumeGeometry() const { return geometry_; }
  uint32_t ClusterSize() const { return geometry_.clusterSize; }
  uint64_t ClusterCount() const { return geometry_.ClusterCount(); }
  char16_t Upcase(char16_t unit) const { return upcase_[unit]; }
  const ContainerTable& Containers() const { return *containers_; }

  // One whole cluster of the volume, by physical number.
  Buffer ReadCluster(uint64_t cluster);
  // A buffer of exactly `count` sectors; a cached one of another length is damage.
  Buffer GetExactBuffer(uint64_t first, uint64_t count);

  // The checksum of `data`, which starts `holder`'s sectors, computed once while `holder` stays
  // cached.
  static uint64_t CachedChecksum(const Buffer& holder, ChecksumKind kind, ConstByteSpan data);

  // The root of an object's tree, from the object table. FileError::NotFound when it is not there.
  PageReference FindTreeRoot(const ObjectId& object);

 private:
  Geometry ReadGeometry(const MountParameters& parameters);
  void ReadContainerTable(const CurrentCheckpoint& checkpoint);
  void ReadUpcaseTable();
  void ReadLabel();

  Geometry geometry_;
  std::optional<ContainerTable> containers_;  // Once the superblock names the volume's form.
  std::unique_ptr<BTreeIterator> objectTable_;
  std::u16string label_;
  std::array<char16_t, 0x10000> upcase_{};
};

// Walks one tree. A node is checksummed once while a buffer holds it; one whose clusters are
// scattered is copied.
class ReFSDriver::BTreeIterator final : public TreeWalk {
 public:
  // Empty until LoadRoot.
  BTreeIterator(ReFSDriver& driver, const ObjectId& tree);
  // Over a root that a row holds as its value; the bytes are copied.
  BTreeIterator(ReFSDriver& driver, const ObjectId& tree, ByteView embeddedRoot);
  // Over a root that a row which `holder` returned holds as its value, in the same tree.
  BTreeIterator(const BTreeIterator& holder, ByteView embeddedRoot);

  void LoadRoot(const PageReference& reference);

  // For the extent trees of files, whose leaves hold extent entries in place of rows: the entry
  // that holds a file cluster, and the entry after the last one returned.
  std::optional<ByteView> FindExtent(uint64_t fileCluster);
  std::optional<ByteView> NextExtent();

 private:
  void Load(Level& level, const PageReference& reference);
  void Descend(const TreeNode::Row& row) override;
  void DescendExtents(Level& level);

  ReFSDriver& driver_;
};

}  // namespace refs
