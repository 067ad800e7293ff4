#include "resizer/ntfs/index_check.h"

#include <algorithm>

namespace resizer::ntfs {
namespace {

constexpr uint32_t kStandardBlockBytes = 4096;
constexpr size_t kMaxPendingLeaves = 32768;

// Which blocks in use still lack a parent.
class Orphans {
 public:
  explicit Orphans(const IndexAllocation& allocation)
      : unit_(allocation.Geometry().unit), blocks_(allocation.InUse()), count_(blocks_.Count()) {}

  bool Empty() const { return count_ == 0; }

  void Adopt(uint64_t vcn) {
    const uint64_t block = vcn / unit_;
    Require(block < blocks_.Size() && blocks_.Test(block), ThrowCorruptIndex);
    blocks_.Clear(block);
    --count_;
  }

 private:
  uint32_t unit_;
  Bitmap blocks_;
  uint64_t count_;
};

std::vector<uint64_t> ChildVcns(const IndexNode& node) {
  std::vector<uint64_t> vcns;
  if (node.Children() != 0) {
    for (const IndexEntry entry : node)
      vcns.push_back(entry.ChildVcn());
  }
  return vcns;
}

}  // namespace

IndexChecker::IndexChecker(const Volume& volume, IndexSectorsBySize& indexSectors)
    : volume_(volume),
      indexSectors_(indexSectors),
      sectorsPerStandardBlock_(
          static_cast<uint32_t>(DivideRoundingUp(kStandardBlockBytes, volume.SectorSize()))) {}

void IndexChecker::CheckIndex(const Attribute& rootAttribute, File& file) {
  const IndexRoot root = CheckIndexRoot(volume_, rootAttribute);
  if (!root.IsLarge())
    return;
  const std::vector<uint64_t> rootChildren = ChildVcns(root.node);
  const IndexGeometry& geometry = root.geometry;
  const IndexAllocation allocation(file, geometry);
  Orphans orphans(allocation);
  for (const uint64_t vcn : rootChildren)
    orphans.Adopt(vcn);

  AlignedBuffer batch = allocation.AllocateBatch();
  uint64_t end = 0;
  for (uint64_t first; (first = allocation.InUse().FindSet(end)) != kNoBit;) {
    end = allocation.EndOfBatch(first, batch);
    if (geometry.sectorsPerBlock == sectorsPerStandardBlock_) {
      const SectorArea area = allocation.AreaFrom(first);
      if (orphans.Empty() && area.count >= geometry.sectorsPerBlock) {
        end = std::min(end, first + area.count / geometry.sectorsPerBlock);
        PutOffLeaves(geometry, first, end, area.first);
        continue;
      }
      end = std::min(end, first + DivideRoundingUp(area.count, geometry.sectorsPerBlock));
    }
    allocation.Read(first, batch.Span().first((end - first) * geometry.blockSize));
    for (uint64_t block = first; block < end; ++block) {
      const IndexNode node = IndexNode::CheckIndexBlock(
          batch.Span().subspan((block - first) * geometry.blockSize, geometry.blockSize),
          block * geometry.unit, geometry.unit);
      if (block != 0 || node.Children() != 0)
        CountBlock(geometry);
      for (const uint64_t vcn : ChildVcns(node))
        orphans.Adopt(vcn);
    }
  }
  Require(orphans.Empty(), ThrowCorruptIndex);
}

void IndexChecker::PutOffLeaves(const IndexGeometry& geometry, uint64_t first, uint64_t end,
                                uint64_t firstSector) {
  for (uint64_t block = first; block < end; ++block) {
    if (block != 0)
      CountBlock(geometry);
    pending_.push_back(
        {block * geometry.unit, firstSector + (block - first) * geometry.sectorsPerBlock});
    if (pending_.size() == kMaxPendingLeaves)
      CheckIndexNodes();
  }
}

// A leaf at VCN 0 is never counted, since it holds no other VCN than that.
void IndexChecker::CountBlock(const IndexGeometry& geometry) {
  uint32_t sizeClass = Log2(geometry.sectorsPerBlock);
  if (volume_.SectorSize() == kFixupStride) {
    if (sizeClass == 0)
      return;
    --sizeClass;
  }
  indexSectors_[std::min<size_t>(sizeClass, indexSectors_.size() - 1)] += geometry.sectorsPerBlock;
}

void IndexChecker::CheckIndexNodes() {
  if (pending_.empty())
    return;
  std::ranges::sort(pending_, {}, &PendingLeaf::firstSector);
  const uint32_t blockSize = sectorsPerStandardBlock_ * volume_.SectorSize();
  const uint32_t unit = volume_.IndexBlockUnit(blockSize);
  const size_t capacity = std::clamp<size_t>(kReadBatchBytes / blockSize, 1, pending_.size());
  AlignedBuffer batch = volume_.AllocateSectors(capacity * sectorsPerStandardBlock_);

  for (std::span<const PendingLeaf> rest = pending_; !rest.empty();) {
    size_t count = 1;
    while (count < std::min(capacity, rest.size()) &&
           rest[count].firstSector == rest[0].firstSector + count * sectorsPerStandardBlock_) {
      ++count;
    }
    volume_.Io().Read(rest[0].firstSector, count * sectorsPerStandardBlock_, batch.data());
    for (size_t i = 0; i < count; ++i) {
      const ByteSpan block = batch.Span().subspan(i * blockSize, blockSize);
      Require(IndexNode::CheckIndexBlock(block, rest[i].vcn, unit).Children() == 0,
              ThrowCorruptIndex);
    }
    rest = rest.subspan(count);
  }
  pending_.clear();
}

}  // namespace resizer::ntfs
