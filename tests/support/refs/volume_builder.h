// Makes ReFS volumes of version 3, which no tool on Linux can. They hold what this library reads,
// not all that Windows would need to mount them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_view.h"
#include "formats/refs/volume.h"
#include "support/disk/test_disk.h"
#include "support/refs/stored_forms.h"

struct RefsOptions {
  uint32_t sectorSize = 512;
  uint32_t clusterSize = 4096;
  uint64_t volumeBytes = refs::kMinVolumeBytes;
  refs::ChecksumKind checksum = refs::ChecksumKind::Crc64;
  size_t maxRowsPerNode = SIZE_MAX;  // At least 2; few rows make deep trees.
  bool scatterPages = false;         // Leaves a free cluster after each cluster of a page.
  std::u16string label = u"Volume";
  uint64_t serialNumber = 0x1122334455667788;
  // The form of version 3.14 as Windows 11 formats it: superblocks and checkpoints keep bare
  // references, the container table lies in the second band with each row's key inside its value,
  // and object-table values are longer. Otherwise the older form, references in padded slots.
  bool windows11 = false;
  // Where the container table's own pages begin, a physical cluster of the first two bands. By
  // default where each form keeps them: cluster 64 on the older, the second band on the newer.
  // Other data begins in the band after.
  std::optional<uint64_t> containerTableCluster;
  // The size of the checkpoints' reference slots, by default that of the form. The superblocks keep
  // the form's.
  std::optional<uint32_t> checkpointSlot;
};

// Containers lie on the volume in reverse order, so a reader that does not translate fails.
class RefsVolumeBuilder {
 public:
  explicit RefsVolumeBuilder(const RefsOptions& options = {});

  const refs::Geometry& Geometry() const { return geometry_; }

  // Marks a run of clusters, at most a band, as used and answers the first, virtual.
  uint64_t Allocate(uint64_t clusters);
  // Leaves that many clusters free before the next run.
  void Skip(uint64_t clusters) { nextCluster_ += clusters; }
  uint64_t ToPhysical(uint64_t virtualCluster) const;
  // Allocates clusters for `data` and writes it; answers the first, virtual.
  uint64_t WriteData(ConstByteSpan data);

  // A node of entries in their stored form. `information` follows the node's first four bytes.
  static Bytes MakeNode(const std::vector<Bytes>& entries, ConstByteSpan information = {});
  static Bytes MakeLeaf(const RefsRows& rows, ConstByteSpan information = {});
  // Sets the flag of the last row; the values should be page references.
  static Bytes MakeBranch(RefsRows rows, ConstByteSpan information = {});

  refs::PageReference WritePage(refs::ObjectId tree, ConstByteSpan node);
  // Writes all but the root of a tree of rows in key order and answers the root, to be embedded.
  Bytes BuildTree(refs::ObjectId tree, RefsRows rows, ConstByteSpan information = {});
  refs::PageReference WriteTree(refs::ObjectId tree, RefsRows rows);
  // Lists a tree in the object table. The volume information is added by Finish unless it is there.
  void AddObject(refs::ObjectId id, const refs::PageReference& root) { objects_[id] = root; }

  // Writes the tables, two checkpoints with the same roots, the superblocks and the boot sector.
  std::unique_ptr<TestDisk> Finish();

  // By physical cluster; complete after Finish.
  const std::vector<bool>& UsedClusters() const { return used_; }
  const std::vector<uint64_t>& CheckpointClusters() const { return checkpoints_; }

  // Ways to damage a volume behind good checksums: each sees its structure before it is sealed.
  std::function<void(refs::ObjectId tree, RefsRows& rows)> editRows;
  // Tree pages, checkpoints and superblocks, which their headers tell apart.
  std::function<void(MutableByteView page)> editPage;
  std::function<void(refs::BootSector& boot)> editBootSector;

 private:
  void MarkUsed(uint64_t first, uint64_t clusters);
  uint64_t ClustersPerPage() const;
  uint64_t ContainerTableCluster() const;
  uint32_t ReferenceSlotSize() const;
  uint32_t CheckpointSlotSize() const;
  refs::PageReference Refer(ConstByteSpan page) const;
  void WriteSelfChecked(Bytes block, uint64_t cluster, uint32_t referenceOffset, uint32_t slot);
  refs::PageReference WriteObjectTable();
  refs::PageReference WriteContainerTable();
  RefsRows DescribeAllocation() const;
  refs::PageReference WriteAllocator();
  void WriteCheckpoints(const std::vector<refs::PageReference>& roots);
  void WriteSuperblocks();
  void WriteBootSector();

  const RefsOptions options_;
  const refs::Geometry geometry_;
  const uint64_t bands_;
  std::unique_ptr<TestDisk> disk_;
  std::vector<bool> used_;
  std::vector<std::pair<uint64_t, uint64_t>> usedRuns_;  // First cluster and count.
  uint64_t nextCluster_;                                 // Physical.
  bool physicalAddresses_ = false;  // While the container table's own pages are written.
  std::map<refs::ObjectId, refs::PageReference> objects_;
  std::vector<uint64_t> checkpoints_;
};
