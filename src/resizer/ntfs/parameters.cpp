// The size and the cluster size of a destination.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint64_t kMinLogFileBytes = 2 * kMiB;
constexpr uint64_t kMaxLogFileBytes = 64 * kMiB;
constexpr uint64_t kLogFileStepBytes = 16 * kKiB;

// Towards a hundredth of the volume, by at most a two-hundredth.
uint64_t LogFileGrowth(const Volume& volume, uint64_t freeClusters) {
  const uint64_t minimum = volume.ClustersForBytes(kMinLogFileBytes);
  const uint64_t wanted = std::min(kMaxLogFileBytes / volume.ClusterBytes(),
                                   DivideRoundingUp(volume.ClusterCount(), 100));
  const uint64_t growth =
      std::min(std::max(wanted, minimum) - minimum, DivideRoundingUp(volume.ClusterCount(), 200));
  const uint64_t step = volume.ClustersForBytes(kLogFileStepBytes);
  return AlignDown(std::min(freeClusters, growth + step - 1), step);
}

}  // namespace

void NTFSProcessor::CalculateParameters(const FSParameters& parameters, FSProcessor* source) {
  if (source != nullptr) {
    CalculateResizeParameters(parameters, *source);
  } else {
    CalculateFormatParameters(parameters);
  }
  CalculateClusterCount(parameters.smallestLayout, source != nullptr);
  hiddenSectors_ = static_cast<uint32_t>(startSector_ - parameters.hiddenSectorsBase);
  if (parameters.label)
    volumeLabel_ = *parameters.label;
  markDirty_ = parameters.markDirty;
}

void NTFSProcessor::CalculateResizeParameters(const FSParameters& parameters,
                                              const FSProcessor& other) {
  if (other.GetFSType() != FSType::NTFS)
    throw ResizeImpossible();
  const auto& source = static_cast<const NTFSProcessor&>(other);
  if (source.sectorSize_ != sectorSize_)
    throw SectorSizeMismatch();
  if (source.badBlocks_ != 0 && Overlaps(source))
    throw BadBlocks();

  volume_.Mft().sectorsPerRecord = source.volume_.Mft().sectorsPerRecord;
  volume_.Mft().recordCount = source.volume_.Mft().recordCount;
  sectorsPerIndexBlock_ = source.sectorsPerIndexBlock_;
  unusedRecords_ = source.unusedRecords_;
  extraLinks_ = source.extraLinks_;
  fileCount_ = source.fileCount_;
  directoryCount_ = source.directoryCount_;
  fileBytes_ = source.fileBytes_;
  viewIndexFiles_ = source.viewIndexFiles_;
  conditionFlags_ |= source.conditionFlags_ & kUnsupportedCompression;
  indexSectors_ = source.indexSectors_;
  volumeLabel_ = source.volumeLabel_;
  if (!parameters.newSerial) {
    std::copy_n(source.volumeId_.begin(), sizeof(uint64_t), volumeId_.begin());
  }

  const uint32_t oldSize = source.sectorsPerBlock_;
  const uint32_t newSize = parameters.sectorsPerBlock != 0 ? parameters.sectorsPerBlock : oldSize;
  if (!IsValidSectorsCount(newSize))
    throw ResizeImpossible();
  if (newSize > oldSize && (conditionFlags_ & kUnsupportedCompression) != 0) {
    throw ResizeImpossible();
  }
  sectorsPerBlock_ = newSize;

  const ClustersBySize& required = source.requiredClusters_;
  requiredClusters_ = {};
  if (newSize < oldSize) {
    const uint32_t shift = Log2(oldSize / newSize);
    if (required[0] > kMaxClusterCount >> shift)
      throw ResizeImpossible();
    for (uint32_t i = 0; i < shift; ++i)
      requiredClusters_[i] = required[0] << (shift - i);
    std::copy(required.begin(), required.end() - shift, requiredClusters_.begin() + shift);
  } else {
    std::copy(required.begin() + Log2(newSize / oldSize), required.end(),
              requiredClusters_.begin());
  }
  bootClusters_ =
      static_cast<uint32_t>(DivideRoundingUp(uint64_t{source.bootClusters_} * oldSize, newSize));
  fixedStart_ = parameters.strict || startSector_ == 0;
}

void NTFSProcessor::CalculateClusterCount(bool smallestLayout, bool resizing) {
  if (fsSectors_ <= sectorsPerBlock_)
    throw FormatImpossible();
  // The last sector is kept for the backup boot sector.
  blockCount_ = (fsSectors_ - 1) / sectorsPerBlock_;
  if (blockCount_ > kMaxClusterCount) {
    blockCount_ = kMaxClusterCount;
    if (drive_ == nullptr)
      fsSectors_ = blockCount_ * sectorsPerBlock_ + 1;
  }

  logFileClusters_ = volume_.ClustersForBytes(kMinLogFileBytes);
  const uint64_t regenerated =
      logFileClusters_ + volume_.ClustersForBits(volume_.Mft().recordCount);
  if (!RangeFits(regenerated, requiredClusters_[0], UINT64_MAX))
    throw ResizeImpossible();
  const uint64_t needed = regenerated + requiredClusters_[0];
  const uint64_t available = blockCount_ - volume_.ClustersForBits(blockCount_);
  if (available < needed) {
    if (resizing)
      throw ResizeImpossible();
    throw FormatImpossible();
  }

  if (smallestLayout) {
    // The cluster bitmap has to cover its own clusters too.
    uint64_t bitmapClusters = 1;
    while (volume_.ClustersForBits(needed + bitmapClusters) != bitmapClusters) {
      bitmapClusters = volume_.ClustersForBits(needed + bitmapClusters);
    }
    freeBlocks_ = 0;
    blockCount_ = needed + bitmapClusters;
    fsSectors_ = blockCount_ * sectorsPerBlock_ + 1;
  } else {
    const uint64_t growth = LogFileGrowth(volume_, available - needed);
    logFileClusters_ += growth;
    freeBlocks_ = available - needed - growth;
  }
}

bool NTFSProcessor::Overlaps(const NTFSProcessor& other) const {
  return drive_ != nullptr && drive_ == other.drive_ &&
         startSector_ < other.startSector_ + other.fsSectors_ &&
         other.startSector_ < startSector_ + fsSectors_;
}

}  // namespace resizer
