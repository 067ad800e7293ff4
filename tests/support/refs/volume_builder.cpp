/*
 * Fills a test disk with a version 3 volume whose references hold virtual cluster numbers.
 * Allocate takes physical clusters from the rising nextCluster_ and answers virtual ones, and
 * ToPhysical turns them back for each write. Pages are written before whatever refers to them,
 * because a reference carries the finished page's checksum. Finish writes the object table, the
 * container table that records the translation, and the allocator that records the used clusters;
 * checkpoints, superblocks and boot sector follow at fixed places. MarkUsed must hear of each
 * cluster before the allocator is described.
 */
#include "support/refs/volume_builder.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

using refs::Checkpoint;
using refs::ObjectId;
using refs::PageReference;

namespace {

constexpr uint64_t kSmallestPageBytes = 16 * kKiB;
constexpr uint64_t kFirstContainer = 2;
constexpr uint64_t kContainerTableCluster = 64;
constexpr uint32_t kFirstSlotOffset = 208;

}  // namespace

RefsVolumeBuilder::RefsVolumeBuilder(const RefsOptions& options)
    : options_(options),
      geometry_{3, options.volumeBytes / options.sectorSize,
                options.clusterSize / options.sectorSize, options.clusterSize,
                options.serialNumber},
      bands_(options.volumeBytes / refs::kBandBytes),
      disk_(std::make_unique<TestDisk>(geometry_.sectorCount, options.sectorSize)),
      used_(geometry_.ClusterCount()),
      checkpoints_{40, geometry_.ClusterCount() - 40} {
  // Other data starts in the band after the container table's. The 1 is needed when the table
  // begins exactly on a band: with 16,384 clusters in a band, a table at 16,384 gives 32,768,
  // where aligning 16,384 itself would put data on top of the table. A table at 64 gives 16,384.
  nextCluster_ = AlignUp(ContainerTableCluster() + 1, geometry_.ClustersPerBand());
  // Cluster 0 and the checkpoints are written without Allocate, so they have to be marked here or
  // the allocator would describe them as free.
  for (const uint64_t cluster : {uint64_t{0}, checkpoints_[0], checkpoints_[1], used_.size() - 3,
                                 used_.size() - 2, used_.size() - 1}) {
    MarkUsed(cluster, 1);
  }
}

// The first two bands are container 0, which is addressed by physical cluster numbers, as the
// container table's own pages must be.
uint64_t RefsVolumeBuilder::Allocate(uint64_t clusters) {
  const uint64_t perBand = geometry_.ClustersPerBand();
  // A run may not cross into the next band, because neighbouring bands belong to different
  // containers and its virtual numbers would not be consecutive. With 16,384 clusters in a band, 8
  // clusters wanted at offset 16,380 move to the next band and leave 4 free.
  if (nextCluster_ % perBand + clusters > perBand) {
    nextCluster_ = AlignUp(nextCluster_, perBand);
  }
  const uint64_t first = nextCluster_;
  if (clusters > perBand || first + clusters > checkpoints_[1]) {
    throw std::length_error("the ReFS volume is full");
  }
  MarkUsed(first, clusters);
  nextCluster_ += clusters;
  if (first < perBand || physicalAddresses_) {
    return first;
  }
  // Bands are numbered backwards as containers, and a container spans two bands' worth of virtual
  // numbers, of which the first half is used. With 8 bands of 16,384 clusters, physical 32,773 is
  // offset 5 in band 2, so container 7 and virtual 2 * 7 * 16,384 + 5 = 229,381. ToPhysical
  // divides that back to container 7 and band 2.
  const uint64_t container = kFirstContainer + bands_ - 1 - first / perBand;
  return 2 * container * perBand + first % perBand;
}

// Both records must agree: used_ answers for single clusters, while DescribeAllocation reads
// usedRuns_.
void RefsVolumeBuilder::MarkUsed(uint64_t first, uint64_t clusters) {
  std::fill_n(used_.begin() + static_cast<ptrdiff_t>(first), clusters, true);
  usedRuns_.push_back({first, clusters});
}

uint64_t RefsVolumeBuilder::ToPhysical(uint64_t virtualCluster) const {
  const uint64_t perBand = geometry_.ClustersPerBand();
  const uint64_t container = virtualCluster / perBand / 2;
  if (container == 0) {
    return virtualCluster;
  }
  const uint64_t band = kFirstContainer + bands_ - 1 - container;
  return band * perBand + virtualCluster % perBand;
}

uint64_t RefsVolumeBuilder::WriteData(ConstByteSpan data) {
  const uint64_t first = Allocate(DivideRoundingUp(data.size(), geometry_.clusterSize));
  disk_->Poke(ToPhysical(first) * geometry_.clusterSize, data);
  return first;
}

Bytes RefsVolumeBuilder::MakeNode(const std::vector<Bytes>& entries, ConstByteSpan information) {
  return refs_forms::MakeNode<refs::IndexHeader>(entries, information, [](uint32_t offset) {
    // The row's offset is kept in 16 bits here, against 32 in version 1, so it has to stay below
    // 65,536.
    return refs::IndexEntry{static_cast<uint16_t>(offset), 0xFFFF};
  });
}

Bytes RefsVolumeBuilder::MakeLeaf(const RefsRows& rows, ConstByteSpan information) {
  std::vector<Bytes> entries;
  std::ranges::transform(rows, std::back_inserter(entries), refs_forms::EncodeRow);
  return MakeNode(entries, information);
}

Bytes RefsVolumeBuilder::MakeBranch(RefsRows rows, ConstByteSpan information) {
  return MakeLeaf(refs_forms::AsBranch(std::move(rows)), information);
}

// Four clusters of 4 KiB make a page, but a single one of 64 KiB does, so a page is never smaller
// than 16 KiB.
uint64_t RefsVolumeBuilder::ClustersPerPage() const {
  return DivideRoundingUp(kSmallestPageBytes, geometry_.clusterSize);
}

uint64_t RefsVolumeBuilder::ContainerTableCluster() const {
  return options_.containerTableCluster.value_or(options_.windows11 ? geometry_.ClustersPerBand()
                                                                    : kContainerTableCluster);
}

uint32_t RefsVolumeBuilder::ReferenceSlotSize() const {
  return options_.windows11 ? refs::kBareReferenceSize : refs::kPaddedReferenceSize;
}

uint32_t RefsVolumeBuilder::CheckpointSlotSize() const {
  return options_.checkpointSlot.value_or(ReferenceSlotSize());
}

// Leaves the cluster numbers zero; the caller fills them in.
PageReference RefsVolumeBuilder::Refer(ConstByteSpan page) const {
  PageReference reference{};
  reference.checksumKind = static_cast<uint32_t>(options_.checksum);
  reference.checksumLength = options_.checksum == refs::ChecksumKind::Crc32c ? 4 : 8;
  reference.checksum = refs::ComputeChecksum(options_.checksum, page);
  return reference;
}

PageReference RefsVolumeBuilder::WritePage(ObjectId tree, ConstByteSpan node) {
  refs::PageHeader header{.signature = refs::kTreePageSignature, .tree = tree};
  // Clusters are taken one by one, so a page may be scattered or even continue in another band.
  // All numbers must be in the header before the checksum is taken, as it covers them.
  for (uint64_t i = 0; i < ClustersPerPage(); ++i) {
    header.clusters[i] = Allocate(1);
    Skip(options_.scatterPages ? 1 : 0);
  }
  Bytes page(ClustersPerPage() * geometry_.clusterSize);
  const MutableByteView view(page);
  view.Write(0, header);
  view.WriteBytes(sizeof(header), node);
  if (editPage) {
    editPage(view);
  }
  for (uint64_t i = 0; i < ClustersPerPage(); ++i) {
    // The place comes from the local header, not from the page, so an edit to the stored cluster
    // numbers changes what a reader sees but not where the page lies.
    disk_->Poke(ToPhysical(header.clusters[i]) * geometry_.clusterSize,
                view.Sub(i * geometry_.clusterSize, geometry_.clusterSize).Span());
  }
  PageReference reference = Refer(page);
  reference.clusters = header.clusters;
  return reference;
}

Bytes RefsVolumeBuilder::BuildTree(ObjectId tree, RefsRows rows, ConstByteSpan information) {
  if (editRows) {
    editRows(tree, rows);
  }
  const size_t room = ClustersPerPage() * geometry_.clusterSize - sizeof(refs::PageHeader) -
                      MakeNode({}, information).size();
  return refs_forms::BuildTree(
      std::move(rows), information, room, options_.maxRowsPerNode, MakeLeaf,
      [&](ConstByteSpan node) { return StoredBytes(WritePage(tree, node)); });
}

PageReference RefsVolumeBuilder::WriteTree(ObjectId tree, RefsRows rows) {
  return WritePage(tree, BuildTree(tree, std::move(rows)));
}

PageReference RefsVolumeBuilder::WriteObjectTable() {
  if (!objects_.contains(refs::kVolumeInformationId)) {
    const ConstByteSpan label = ElementBytes(options_.label);
    AddObject(refs::kVolumeInformationId,
              WriteTree(refs::kVolumeInformationId,
                        {{StoredBytes<le64>(refs::kVolumeLabelKey - 1), Bytes(8, 0xEE)},
                         {StoredBytes<le64>(refs::kVolumeLabelKey), {label.begin(), label.end()}},
                         {StoredBytes<le64>(refs::kVolumeLabelKey + 1), Bytes(8, 0xEE)}}));
  }
  RefsRows rows;
  for (const auto& [id, root] : objects_) {
    Bytes value = StoredBytes(refs::ObjectTableValue{.root = root});
    value.resize(value.size() + (options_.windows11 ? 8 : 0), 0);
    rows.push_back({StoredBytes(id), value});
  }
  return WriteTree(refs::kObjectTableId, std::move(rows));
}

PageReference RefsVolumeBuilder::WriteContainerTable() {
  const uint64_t perBand = geometry_.ClustersPerBand();
  RefsRows rows;
  for (uint64_t index = kFirstContainer; index < kFirstContainer + bands_; ++index) {
    // The newer form sets the key's second half, which no reader looks at, as real volumes do.
    const Bytes key = StoredBytes(refs::ContainerKey{index, options_.windows11 ? 1ULL << 32 : 0});
    // In the newer form the value starts with a copy of the key, and the filler and extent come
    // after it; in the older form the filler comes first.
    Bytes value = options_.windows11 ? key : Bytes();
    value.resize(value.size() + (options_.windows11 ? 128 : 32), 0xEE);
    Append(value, AsBytes(refs::ContainerExtent{ToPhysical(2 * index * perBand), perBand}));
    rows.push_back({key, value, 0, /*keyStartsValue=*/options_.windows11});
  }
  // The table's pages go to their own place, and the counter then returns to where other data left
  // off. Their addresses must be physical, since a reader needs this table before it can translate
  // anything.
  const uint64_t resume = std::exchange(nextCluster_, ContainerTableCluster());
  physicalAddresses_ = true;
  const PageReference root = WriteTree(refs::kContainerTableId, std::move(rows));
  physicalAddresses_ = false;
  nextCluster_ = resume;
  return root;
}

// A range for each band. Free bands alternate between the two ways of saying so.
RefsRows RefsVolumeBuilder::DescribeAllocation() const {
  const uint64_t perBand = geometry_.ClustersPerBand();
  RefsRows rows;
  for (uint64_t band = 0; band < bands_; ++band) {
    // From the runs, not cluster by cluster: a volume has many clusters and few runs, and runs
    // may overlap.
    Bytes bitmap(perBand / 8);
    const uint64_t bandStart = band * perBand;
    for (const auto& [first, clusters] : usedRuns_) {
      for (uint64_t cluster = std::max(first, bandStart);
           cluster < std::min(first + clusters, bandStart + perBand); ++cluster) {
        // Cluster 10 of a band is bit 2 of byte 1. Setting bits with OR lets overlapping runs
        // count once, which the free count below relies on.
        bitmap[(cluster - bandStart) / 8] |= static_cast<uint8_t>(1 << (cluster - bandStart) % 8);
      }
    }
    uint64_t free = perBand;
    for (const uint8_t byte : bitmap) {
      free -= static_cast<uint64_t>(std::popcount(byte));
    }
    // A free band with an even number gets the flag, one with an odd number a free count equal to
    // the whole band. Neither carries a bitmap.
    const bool flagged = free == perBand && band % 2 == 0;
    Bytes value = StoredBytes(refs::AllocatorRange{
        band * perBand, perBand,
        flagged ? refs::AllocatorRange::kAllFree : static_cast<uint16_t>(free)});
    const Bytes key(value.begin(), value.begin() + refs::AllocatorRange::kKeySize);
    Append(value, free == perBand ? Bytes() : bitmap);
    rows.push_back({key, value, 0, /*keyStartsValue=*/true});
  }
  return rows;
}

// The allocator describes its own pages, so room for the most that it can need is taken first.
PageReference RefsVolumeBuilder::WriteAllocator() {
  // There is one row for each band, and nodes of at least two rows need fewer pages than there are
  // bands, so twice the bands is ample. With 8 bands and 4 clusters to a page this takes 64
  // clusters, or 128 when scattered.
  const uint64_t clusters = 2 * bands_ * ClustersPerPage() * (options_.scatterPages ? 2 : 1);
  // Goes back to the start of the reserved run, so that the tree's pages are allocated inside it.
  // They are marked a second time, but the description, made before they are written, already
  // shows the whole run as used. Nothing else may be allocated after this.
  nextCluster_ = ToPhysical(Allocate(clusters));
  return WriteTree(refs::kMediumAllocatorId, DescribeAllocation());
}

void RefsVolumeBuilder::WriteSelfChecked(Bytes block, uint64_t cluster, uint32_t referenceOffset,
                                         uint32_t slot) {
  const MutableByteView view(block);
  view.At<refs::PageHeader>().clusters[0] = cluster;
  if (editPage) {
    editPage(view);
  }
  // The whole slot is blanked, padding included, before the checksum is taken, so edits made there
  // do not survive. The finished reference then goes into the same slot.
  FillBytes(view.Sub(referenceOffset, slot).Span(), 0);
  PageReference self = Refer(block);
  self.clusters[0] = cluster;
  view.Write(referenceOffset, self);
  disk_->Poke(cluster * geometry_.clusterSize, block);
}

void RefsVolumeBuilder::WriteCheckpoints(const std::vector<PageReference>& roots) {
  Bytes block(geometry_.clusterSize);
  const MutableByteView view(block);
  view.Write(0, Checkpoint{.header = {.signature = Checkpoint::kSignature},
                           .selfReferenceOffset = kFirstSlotOffset,
                           .selfReferenceLength = CheckpointSlotSize(),
                           .rootCount = Checkpoint::kRootCount});
  for (uint32_t index = 0; index < roots.size(); ++index) {
    // Slot 0 holds the checkpoint's own reference, so root `index` takes the slot after. With
    // slots of 100 bytes, roots 0 and 1 lie at 308 and 408.
    const uint32_t offset = kFirstSlotOffset + (index + 1) * CheckpointSlotSize();
    view.Write<le32>(sizeof(Checkpoint) + index * sizeof(le32), offset);
    view.Write(offset, roots[index]);
  }
  for (const uint64_t cluster : checkpoints_) {
    view.At<Checkpoint>().sequence += 1;
    WriteSelfChecked(block, cluster, kFirstSlotOffset, CheckpointSlotSize());
  }
}

void RefsVolumeBuilder::WriteSuperblocks() {
  Bytes block = StoredBytes(refs::Superblock{.header = {.signature = refs::Superblock::kSignature},
                                             .checkpointListOffset = sizeof(refs::Superblock),
                                             .checkpointCount = 2,
                                             .selfReferenceOffset = kFirstSlotOffset,
                                             .selfReferenceLength = ReferenceSlotSize()});
  Append(block, ElementBytes(checkpoints_));
  block.resize(geometry_.clusterSize);
  for (const uint64_t distance : refs::Superblock::kDistancesFromEnd) {
    WriteSelfChecked(block, geometry_.ClusterCount() - distance, kFirstSlotOffset,
                     ReferenceSlotSize());
  }
}

void RefsVolumeBuilder::WriteBootSector() {
  disk_->Poke(0, refs_forms::SealBootSector(
                     {.name = refs::BootSector::kName,
                      .identifier = refs::BootSector::kIdentifier,
                      .checksummedLength = 512,
                      .sectorCount = geometry_.sectorCount,
                      .bytesPerSector = options_.sectorSize,
                      .sectorsPerCluster = geometry_.sectorsPerCluster,
                      .majorVersion = geometry_.majorVersion,
                      .minorVersion = static_cast<uint8_t>(options_.windows11 ? 14 : 0),
                      .serialNumber = geometry_.serialNumber},
                     options_.sectorSize, editBootSector));
}

// The order matters: the allocator comes last of the tables because it has to describe the
// clusters that the others took. The disk is moved out, so this can be called only once.
std::unique_ptr<TestDisk> RefsVolumeBuilder::Finish() {
  // The roots that nothing here reads only have to be well-formed references.
  std::vector<PageReference> roots(Checkpoint::kRootCount, WriteObjectTable());
  roots[Checkpoint::kContainerTableRoot] = WriteContainerTable();
  roots[Checkpoint::kMediumAllocatorRoot] = WriteAllocator();
  WriteCheckpoints(roots);
  WriteSuperblocks();
  WriteBootSector();
  return std::move(disk_);
}
