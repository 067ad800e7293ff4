#include "resizer/refs/refs_processor.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "formats/refs/volume.h"
#include "resizer/generic/no_resize_processor.h"
#include "resizer/generic/processor_factory.h"

namespace resizer {
namespace {

using refs::AllocatorRange;
using refs::Checkpoint;
using refs::PageReference;
using Row = refs::TreeNode::Row;

constexpr uint8_t kMajorVersion = 3;
// Far more than a tree with two rows a node needs for every cluster of the largest volume.
constexpr uint32_t kMaxTreeDepth = 64;

void ThrowCorruptNode(const Common::ErrorSite& site) {
  throw CorruptNode(site);
}

void Require(bool sound, const Common::ErrorSite& site = {}) {
  if (!sound) {
    throw CorruptNode(site);
  }
}

// Hands the leaf rows of one tree, in order, to a function that answers true to stop the walk.
class BTreeTraverser {
 public:
  using Process = std::function<bool(const Row&)>;

  BTreeTraverser(FSProcessor& volume, const refs::ContainerTable& containers, refs::ObjectId tree,
                 Process process)
      : volume_(volume), containers_(containers), tree_(tree), process_(std::move(process)) {}

  // True when the walk was stopped.
  bool Traverse(const PageReference& reference, uint32_t depth = 0) {
    // A page that is reached twice means a cycle, or a walk of exponential length.
    Require(depth < kMaxTreeDepth && visited_.insert(reference.clusters[0]).second);
    const AlignedBuffer page = ReadPage(reference);
    const refs::TreeNode node(ByteView(page, ThrowCorruptNode).From(sizeof(refs::PageHeader)));
    const bool isBranch = node.IsBranch();
    for (uint32_t index = 0; index < node.RowCount(); ++index) {
      if (isBranch ? Traverse(node.GetChild(index), depth + 1) : process_(node.GetRow(index))) {
        return true;
      }
    }
    return false;
  }

 private:
  AlignedBuffer ReadPage(const PageReference& reference) {
    const std::vector<uint64_t> clusters = containers_.Locate(reference);
    Require(!clusters.empty());
    AlignedBuffer page(clusters.size() * volume_.BlockBytes(), volume_.SectorSize());
    volume_.ReadBlocks(clusters, page.data());
    Require(refs::IsTreePage(page, reference, tree_) &&
            refs::ComputeChecksum(*refs::ChecksumKindOf(reference), page) == reference.checksum);
    return page;
  }

  FSProcessor& volume_;
  const refs::ContainerTable& containers_;
  const refs::ObjectId tree_;
  const Process process_;
  std::set<uint64_t> visited_;
};

// A range of clusters according to the allocator.
struct ClusterRange {
  uint64_t first;
  uint64_t count;
  uint64_t free;
  ByteView bitmap;  // Unchecked.
};

class ReFSProcessor final : public NoResizeFSProcessor {
 public:
  ReFSProcessor() { FillBytes(ByteSpan(volumeId_).subspan(sizeof(uint64_t)), 0); }

  FSType GetFSType() const override { return FSType::ReFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* stored) override;
  void GetUsedBlocks(Bitmap& used) override;
  void Resize(FSProcessor& source) override;

 private:
  void Walk(const PageReference& root, refs::ObjectId tree, BTreeTraverser::Process process) {
    BTreeTraverser(*this, *containers_, tree, std::move(process)).Traverse(root);
  }
  void ValidateReference(const PageReference& reference) const {
    Require(!containers_->Locate(reference).empty());
  }
  void LoadRoots();
  void LoadContainerTable();
  PageReference FindVolumeInformation();
  void ReadLabel(const PageReference& volumeInformation);
  void ForEachRange(const std::function<void(const ClusterRange&)>& visit);

  refs::Geometry geometry_;
  std::array<PageReference, Checkpoint::kRootCount> roots_{};
  refs::VolumeForm form_ = refs::VolumeForm::Padded;
  std::optional<refs::ContainerTable> containers_;
};

void ReFSProcessor::ReadSuperblock() {
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.data());
  const std::optional<refs::Geometry> geometry = refs::ParseBootSector(sector);
  if (!geometry || geometry->majorVersion != kMajorVersion) {
    throw InvalidFileSystem();
  }
  if (geometry->sectorCount > partitionSectors_) {
    throw ErrorInSuperblock(ResizerError::InvalidPartitionSize);
  }
  geometry_ = *geometry;
  fsSectors_ = geometry_.sectorCount;
  sectorsPerBlock_ = geometry_.sectorsPerCluster;
  blockCount_ = geometry_.ClusterCount();
  // Until the superblock names the form, only the first band translates.
  containers_.emplace(geometry_, refs::VolumeForm::Padded);
  MutableByteView(volumeId_).Write<le64>(0, geometry_.serialNumber);
}

void ReFSProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {
  LoadRoots();
  LoadContainerTable();
  for (const PageReference& root : roots_) {
    ValidateReference(root);
  }
  ReadLabel(FindVolumeInformation());
  uint64_t free = 0;
  ForEachRange([&](const ClusterRange& range) { free += range.free; });
  freeBlocks_ = free;
}

void ReFSProcessor::LoadRoots() {
  AlignedBuffer buffer(geometry_.clusterSize, sectorSize_);
  const auto readCluster = [&](uint64_t cluster) {
    ReadBlocks({&cluster, 1}, buffer.data());
    return Bytes(buffer.begin(), buffer.end());
  };
  const refs::CurrentCheckpoint checkpoint =
      refs::LoadCheckpoint(geometry_, readCluster, ThrowCorruptNode);
  for (uint32_t index = 0; index < roots_.size(); ++index) {
    roots_[index] = refs::GetRootReference({checkpoint.block, ThrowCorruptNode}, index);
  }
  form_ = checkpoint.form;
}

void ReFSProcessor::LoadContainerTable() {
  containers_.emplace(geometry_, form_);
  Walk(roots_[Checkpoint::kContainerTableRoot], refs::kContainerTableId, [&](const Row& row) {
    Require(containers_->AddRow(row.key.Span(), row.value.Span()));
    return false;
  });
  Require(containers_->Complete());
}

PageReference ReFSProcessor::FindVolumeInformation() {
  std::optional<PageReference> found;
  Walk(roots_[Checkpoint::kObjectTableRoot], refs::kObjectTableId, [&](const Row& row) {
    Require(row.key.size() == sizeof(refs::ObjectId));
    const auto id = row.key.Read<refs::ObjectId>();
    const PageReference root = row.value.Read<refs::ObjectTableValue>().root;
    ValidateReference(root);
    if (id == refs::kVolumeInformationId) {
      found = root;
    }
    return !(id < refs::kVolumeInformationId);
  });
  Require(found.has_value());
  return *found;
}

void ReFSProcessor::ReadLabel(const PageReference& volumeInformation) {
  Walk(volumeInformation, refs::kVolumeInformationId, [&](const Row& row) {
    Require(row.key.size() == sizeof(le64));
    const uint64_t key = row.key.Read<le64>();
    if (key == refs::kVolumeLabelKey) {
      const size_t length = std::min(row.value.size() / 2, PartitionInformation::kMaxLabelLength);
      const std::u16string label = row.value.ReadUtf16(0, static_cast<uint32_t>(length));
      volumeLabel_ = UpToNul(std::u16string_view(label));
    }
    return key >= refs::kVolumeLabelKey;
  });
}

void ReFSProcessor::ForEachRange(const std::function<void(const ClusterRange&)>& visit) {
  uint64_t previousEnd = 0;
  Walk(roots_[Checkpoint::kMediumAllocatorRoot], refs::kMediumAllocatorId, [&](const Row& row) {
    Require(row.key.size() == AllocatorRange::kKeySize && row.key.data() == row.value.data());
    const auto stored = row.value.Read<AllocatorRange>();
    const bool allFree = stored.freeCount == AllocatorRange::kAllFree;
    const ClusterRange range{stored.firstCluster, stored.clusterCount,
                             allFree ? stored.clusterCount.Value() : stored.freeCount.Value(),
                             row.value.From(sizeof(AllocatorRange))};
    Require(range.first >= previousEnd && RangeFits(range.first, range.count, blockCount_) &&
            range.free <= range.count);
    previousEnd = range.first + range.count;
    visit(range);
    return false;
  });
}

// Clusters that no range mentions count as used.
void ReFSProcessor::GetUsedBlocks(Bitmap& used) {
  Bitmap collected(blockCount_, true);
  ForEachRange([&](const ClusterRange& range) {
    if (range.free == range.count) {
      collected.SetRange(range.first, range.first + range.count, false);
      return;
    }
    const ConstByteSpan bits = range.bitmap.Sub(0, DivideRoundingUp(range.count, 8)).Span();
    for (uint64_t begin = FindNthClearBit(bits, 0, range.count); begin < range.count;) {
      const uint64_t end = std::min(FindNthSetBit(bits, begin, range.count), range.count);
      collected.SetRange(range.first + begin, range.first + end, false);
      begin = FindNthClearBit(bits, end, range.count);
    }
  });
  used = std::move(collected);
}

void ReFSProcessor::Resize(FSProcessor& source) {
  CopyUsedBlocks(source);
  // The last sector holds the spare boot sector.
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.data());
  Write(fsSectors_ - 1, 1, sector.data());
}

}  // namespace

std::unique_ptr<FSProcessor> CreateReFSProcessor() {
  return std::make_unique<ReFSProcessor>();
}

void RegisterReFSProcessor() {
  RegisterFSProcessor(FSType::ReFS, CreateReFSProcessor);
}

}  // namespace resizer
