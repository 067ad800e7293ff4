/*
 * Finds a ReFS volume's geometry and current checkpoint, maps virtual clusters to physical ones
 * and reads the rows of tree nodes. ParseBootSector yields the geometry with which LoadCheckpoint
 * finds a superblock and, through its list, the newest checkpoint. The volume form learned there
 * tells ContainerTable how to treat band 1; the table is filled by AddRow and closed by Complete
 * before Translate looks up containers. Checks that may fail normally return false or nothing,
 * while broken structures that must be readable go through Require.
 */
#include "formats/refs/volume.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/checksum.h"
#include "formats/refs/checksums.h"
#include "formats/refs/v1_layout.h"

namespace refs {
namespace {

constexpr uint32_t kSmallCluster = 4 * kKiB;
constexpr uint32_t kLargeCluster = 64 * kKiB;

// The handler runs first and may raise an error of its own; ThrowCorrupted follows if it returns.
void Require(bool sound, OutOfBoundsHandler onDamage, const Common::ErrorSite& site = {}) {
  if (!sound) {
    onDamage(site);
    ThrowCorrupted(site);
  }
}

// Trailing zeros are dropped, but one cluster is always counted: {5, 6, 0, 0} gives 2 and four
// zeros give 1. A zero between used clusters is counted, and Locate then refuses the reference.
size_t UsedClusters(const PageReference& reference) {
  size_t count = reference.clusters.size();
  while (count > 1 && reference.clusters[count - 1] == 0) {
    --count;
  }
  return count;
}

// The checksum covers the whole block with the slot of the self reference zeroed, as long as the
// slot is of either form.
template <class Block>
bool IsSelfChecked(ByteView block, uint64_t cluster, uint32_t minReferenceOffset) {
  const auto stored = block.Read<Block>();
  const uint32_t offset = stored.selfReferenceOffset;
  const uint32_t slot = stored.selfReferenceLength;
  // Contains guards the read and the zeroing below, since either slot size has room for a whole
  // PageReference.
  if (stored.header.signature != Block::kSignature || stored.header.clusters[0] != cluster ||
      !IsReferenceSlotSize(slot) || offset < minReferenceOffset || !block.Contains(offset, slot)) {
    return false;
  }
  const auto self = block.Read<PageReference>(offset);
  const std::optional<ChecksumKind> kind = ChecksumKindOf(self);
  if (!kind || self.clusters[0] != cluster || UsedClusters(self) != 1) {
    return false;
  }
  Bytes covered(block.begin(), block.end());
  FillBytes(ByteSpan(covered).subspan(offset, slot), 0);
  // A CRC-32C is widened to 64 bits, so the upper half of the stored field must be zero to match.
  return ComputeChecksum(*kind, covered) == self.checksum;
}

std::vector<uint64_t> ListCheckpoints(ByteView superblock, uint64_t clusterLimit) {
  const auto stored = superblock.Read<Superblock>();
  Require(stored.checkpointListOffset >= sizeof(Superblock) && stored.checkpointCount >= 2,
          superblock.Handler());
  const ByteView list =
      superblock.Sub(stored.checkpointListOffset, stored.checkpointCount * sizeof(le64));
  std::vector<uint64_t> clusters;
  for (size_t offset = 0; offset < list.size(); offset += sizeof(le64)) {
    clusters.push_back(list.Read<le64>(offset));
    Require(clusters.back() != 0 && clusters.back() < clusterLimit, superblock.Handler());
  }
  return clusters;
}

}  // namespace

// Covers bytes 3 to 21 and then 24 up to `length`, leaving out the jump and the checksum itself.
// The first sum seeds the second. `length` must lie between 24 and the sector's size.
uint16_t BootChecksum(ConstByteSpan sector, size_t length) {
  const uint16_t head = resizer::RotateAddChecksum16(
      0, sector.first(offsetof(BootSector, checksum)).subspan(offsetof(BootSector, name)));
  return resizer::RotateAddChecksum16(
      head, sector.first(length).subspan(offsetof(BootSector, sectorCount)));
}

std::optional<Geometry> ParseBootSector(ConstByteSpan sector) {
  if (sector.size() < sizeof(BootSector)) {
    return std::nullopt;
  }
  const auto boot = ByteView(sector).Read<BootSector>();
  // The span must be exactly one sector, as its size serves as the sector size: 8 sectors of 512
  // bytes make a 4 KiB cluster.
  const uint64_t clusterSize = boot.sectorsPerCluster * uint64_t{sector.size()};
  // The checksummed length is bounded before BootChecksum slices the sector with it. With 512-byte
  // sectors, the volume needs at least 1,048,576 of them, in multiples of 131,072. The major
  // version is passed on without being judged here.
  if (boot.name != BootSector::kName || boot.identifier != BootSector::kIdentifier ||
      boot.checksummedLength < sizeof(BootSector) || boot.checksummedLength > sector.size() ||
      boot.checksum != BootChecksum(sector, boot.checksummedLength) ||
      boot.bytesPerSector != sector.size() ||
      (clusterSize != kSmallCluster && clusterSize != kLargeCluster) ||
      boot.sectorCount < kMinVolumeBytes / sector.size() ||
      boot.sectorCount % (kBandBytes / sector.size()) != 0) {
    return std::nullopt;
  }
  return Geometry{boot.majorVersion, boot.sectorCount, boot.sectorsPerCluster,
                  static_cast<uint32_t>(clusterSize), boot.serialNumber};
}

std::optional<ChecksumKind> ChecksumKindOf(const PageReference& reference) {
  const auto kind = static_cast<ChecksumKind>(reference.checksumKind.Value());
  // A kind counts only together with its own length, 4 bytes for CRC-32C and 8 for CRC-64.
  if ((kind == ChecksumKind::Crc32c && reference.checksumLength == sizeof(uint32_t)) ||
      (kind == ChecksumKind::Crc64 && reference.checksumLength == sizeof(uint64_t))) {
    return kind;
  }
  return std::nullopt;
}

uint64_t ComputeChecksum(ChecksumKind kind, ConstByteSpan data) {
  return kind == ChecksumKind::Crc32c ? Crc32c(data) : resizer::TableChecksum64(data);
}

bool IsValidSuperblock(ConstByteSpan block, uint64_t cluster) {
  return IsSelfChecked<Superblock>(block, cluster, sizeof(Superblock));
}

bool IsValidCheckpoint(ConstByteSpan block, uint64_t cluster) {
  return IsSelfChecked<Checkpoint>(block, cluster, Checkpoint::kMinReferenceOffset);
}

CurrentCheckpoint LoadCheckpoint(const Geometry& geometry,
                                 const std::function<Bytes(uint64_t)>& readCluster,
                                 OutOfBoundsHandler onDamage) {
  std::vector<uint64_t> candidates;
  VolumeForm form = VolumeForm::Padded;
  // The first valid copy wins; the second is read only when the first fails its check.
  for (const uint64_t distance : Superblock::kDistancesFromEnd) {
    const uint64_t cluster = geometry.ClusterCount() - distance;
    if (const Bytes superblock = readCluster(cluster); IsValidSuperblock(superblock, cluster)) {
      // The limit keeps listed checkpoints below the superblock copies at the volume's end.
      candidates = ListCheckpoints({superblock, onDamage},
                                   geometry.ClusterCount() - Superblock::kDistancesFromEnd[0]);
      form = ByteView(superblock).Read<Superblock>().selfReferenceLength == kBareReferenceSize
                 ? VolumeForm::Bare
                 : VolumeForm::Padded;
      break;
    }
  }
  const auto headerOf = [](const Bytes& block) { return ByteView(block).Read<Checkpoint>(); };
  // Starts as zeros, so its sequence and root count are 0. If no superblock or no checkpoint is
  // valid, it stays in place and the root count check below fails.
  Bytes newest(geometry.clusterSize);
  for (const uint64_t cluster : candidates) {
    Bytes checkpoint = readCluster(cluster);
    // On equal sequences the later one in the list wins, which also lets a valid checkpoint with
    // sequence 0 replace the initial zeros.
    if (IsValidCheckpoint(checkpoint, cluster) &&
        headerOf(checkpoint).sequence >= headerOf(newest).sequence) {
      newest = std::move(checkpoint);
    }
  }
  Require(headerOf(newest).rootCount == Checkpoint::kRootCount, onDamage);
  return {std::move(newest), form};
}

PageReference GetRootReference(ByteView checkpoint, uint32_t index) {
  const uint32_t slot = checkpoint.Read<Checkpoint>().selfReferenceLength;
  // The offset array starts at byte 148, so the container table's root, index 7, has its offset at
  // byte 176. `index` must be below the root count.
  const uint32_t offset = checkpoint.Read<le32>(sizeof(Checkpoint) + index * sizeof(le32));
  Require(offset >= Checkpoint::kMinReferenceOffset && IsReferenceSlotSize(slot),
          checkpoint.Handler());
  return checkpoint.Sub(offset, slot).Read<PageReference>();
}

ContainerTable::ContainerTable(const Geometry& geometry, VolumeForm form)
    : clusterCount_(geometry.ClusterCount()),
      clustersPerBand_(geometry.ClustersPerBand()),
      form_(form) {}

bool ContainerTable::AddRow(ConstByteSpan key, ConstByteSpan value) {
  if (key.size() != sizeof(ContainerKey) || value.size() < sizeof(ContainerExtent)) {
    return false;
  }
  const uint64_t index = ByteView(key).Read<ContainerKey>().index;
  const auto extent = ByteView(value.last(sizeof(ContainerExtent))).Read<ContainerExtent>();
  // Rows must arrive in index order without gaps, because the index is also the position in
  // firstClusters_. Indexes 0 and 1 wrap around in the subtraction and are refused. A volume of 8
  // bands takes indexes 2 to 9.
  if (index != firstClusters_.size() || index - 2 >= clusterCount_ / clustersPerBand_ ||
      extent.firstCluster >= clusterCount_ || extent.firstCluster % clustersPerBand_ != 0 ||
      extent.clusterCount % clustersPerBand_ != 0) {
    return false;
  }
  firstClusters_.push_back(extent.firstCluster);
  return true;
}

bool ContainerTable::Complete() {
  // Translate looks no further than this count, so rows added later stay out of reach until the
  // next call. It is set even when the result is false.
  usable_ = firstClusters_.size();
  return usable_ - 2 == clusterCount_ / clustersPerBand_;
}

// Band 0 maps to itself, as does band 1 in the bare form. Otherwise an even band 2n stands for
// container n, and odd bands have no translation. With 16,384 clusters per band, virtual cluster
// 65,541 is in band 4 at offset 5, so it becomes firstClusters_[2] + 5.
std::optional<uint64_t> ContainerTable::Translate(uint64_t virtualCluster) const {
  const uint64_t band = virtualCluster / clustersPerBand_;
  const uint64_t container = band / 2;
  if (band == 0 || (band == 1 && form_ == VolumeForm::Bare)) {
    return virtualCluster;
  }
  if (band % 2 != 0 || container == 1 || container >= usable_) {
    return std::nullopt;
  }
  return firstClusters_[container] + virtualCluster % clustersPerBand_;
}

std::vector<uint64_t> ContainerTable::Locate(const PageReference& reference) const {
  std::vector<uint64_t> clusters;
  for (const uint64_t cluster : std::span(reference.clusters).first(UsedClusters(reference))) {
    const std::optional<uint64_t> physical = Translate(cluster);
    // One bad cluster empties the whole result, so callers never get part of a page. Zero needs
    // its own test because Translate maps it to itself.
    if (cluster == 0 || !physical || !ChecksumKindOf(reference)) {
      return {};
    }
    clusters.push_back(*physical);
  }
  return clusters;
}

bool IsTreePage(ConstByteSpan page, const PageReference& reference, const ObjectId& tree) {
  const auto header = ByteView(page).Read<PageHeader>();
  // The cluster is compared as the reference stores it, before translation.
  return header.signature == kTreePageSignature && header.clusters[0] == reference.clusters[0] &&
         header.tree == tree;
}

// The body's first four bytes locate the header, and node_ starts there because the header's
// offsets count from it. The checks enforce the order header, rows, index, with the index inside
// the node.
TreeNode::TreeNode(ByteView body) {
  const uint32_t headerOffset = body.Read<le32>();
  header_ = body.Read<IndexHeader>(headerOffset);
  node_ = body.Sub(headerOffset, header_.nodeEnd);
  Require(headerOffset >= IndexHeader::kMinOffset && header_.dataStart >= sizeof(IndexHeader) &&
              header_.dataStart <= header_.dataEnd && header_.dataEnd <= header_.indexOffset &&
              node_.Contains(header_.indexOffset, header_.rowCount * sizeof(IndexEntry)),
          body.Handler());
}

// Copies the shorter version 1 header field by field into the version 3 form, so that the row
// methods serve both.
TreeNode TreeNode::Version1(ByteView body) {
  TreeNode node;
  const uint32_t headerOffset = body.Read<le32>();
  const auto header = body.Read<v1::IndexHeader>(headerOffset);
  node.header_.dataStart = header.dataStart;
  node.header_.dataEnd = header.dataEnd;
  node.header_.indexOffset = header.indexOffset;
  node.header_.rowCount = header.rowCount;
  node.header_.nodeEnd = header.nodeEnd;
  node.wholeOffsets_ = true;
  node.node_ = body.Sub(headerOffset, header.nodeEnd);
  Require(headerOffset >= IndexHeader::kMinOffset && header.dataStart >= sizeof(v1::IndexHeader) &&
              header.dataStart <= header.dataEnd && header.dataEnd <= header.indexOffset &&
              node.node_.Contains(header.indexOffset, header.rowCount * sizeof(le32)),
          body.Handler());
  return node;
}

bool TreeNode::IsBranch() const {
  // An empty node counts as a leaf; testing this first also keeps RowCount() - 1 from wrapping.
  return RowCount() != 0 && (GetRow(RowCount() - 1).flags & RowHeader::kLastOfBranch) != 0;
}

ByteView TreeNode::GetEntry(uint32_t index) const {
  const uint64_t at = header_.indexOffset + uint64_t{index} * sizeof(IndexEntry);
  // Index items are 4 bytes in both versions, but version 3 keeps the offset in the lower 16 bits.
  const uint32_t offset =
      wholeOffsets_ ? node_.Read<le32>(at).Value() : node_.Read<IndexEntry>(at).rowOffset.Value();
  Require(offset >= header_.dataStart, node_.Handler());
  // Cutting at dataEnd keeps a row from reaching into the index. The view may still include later
  // rows, which GetRow trims by the row's size.
  return node_.Sub(0, header_.dataEnd).From(offset);
}

TreeNode::Row TreeNode::GetRow(uint32_t index) const {
  const ByteView entry = GetEntry(index);
  const auto header = entry.Read<RowHeader>();
  // Neither key nor value may overlap the row header, and even an empty one needs an offset of at
  // least 16.
  Require(header.keyOffset >= sizeof(RowHeader) && header.valueOffset >= sizeof(RowHeader),
          node_.Handler());
  const ByteView row = entry.Sub(0, header.size);
  return {row.Sub(header.keyOffset, header.keyLength),
          row.Sub(header.valueOffset, header.valueLength), header.flags};
}

PageReference TreeNode::GetChild(uint32_t index) const {
  const ByteView value = GetRow(index).value;
  // The size must be exactly 48 bytes, so a 24-byte version 1 reference is refused.
  Require(value.size() == sizeof(PageReference), node_.Handler());
  return value.Read<PageReference>();
}

}  // namespace refs
