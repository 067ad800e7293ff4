#include "resizer/generic/fs_processor.h"

#include "common/clock.h"
#include "common/random.h"
#include "fdisk/ver2/snapshot_volume.h"

namespace resizer {
namespace {

constexpr std::string_view kNoFileFiltering = "file filtering not supported";
constexpr std::string_view kNoIncrementalHash = "incremental hash not supported";

// Calls transfer(index in the list, length) for each run of consecutive block numbers.
template <class Transfer>
void ForEachRun(std::span<const uint64_t> blocks, Transfer transfer) {
  for (size_t index = 0; index < blocks.size();) {
    size_t length = 1;
    while (index + length < blocks.size() && blocks[index + length] == blocks[index] + length) {
      ++length;
    }
    transfer(index, length);
    index += length;
  }
}

void CheckSnapshot(const Common::Error& error, const Common::ErrorSite& site = {}) {
  if (error) {
    throw SnapshotError(error, site);
  }
}

}  // namespace

FSProcessor::FSProcessor() {
  GenerateRandomBytes(volumeId_, /*strict=*/false);
}

FSProcessor::~FSProcessor() = default;

void FSProcessor::ReadControlStructuresSnapshot() {
  SetSnapshotBitmap(/*reset=*/false, 0, sectorsPerBlock_, blockCount_);
  ReadControlStructures(0, nullptr);
}

void FSProcessor::FixBootSector(const FSParameters&) {}

void FSProcessor::SetVolumeLabel(const FSParameters&) {
  throw UnableToSetVolumeLabel();
}

void FSProcessor::StoreInformation(PartitionInformation& record) {
  record = {};
  StorePlacement(record);
  record.fsType = GetFSType();
  record.sectorsPerBlock = sectorsPerBlock_;
  record.blockCount = blockCount_;
  record.freeBlocks = freeBlocks_;
  record.badBlocks = badBlocks_;
  record.fileCount = fileCount_;
  record.directoryCount = directoryCount_;
  record.fileBytes = fileBytes_;
  record.conditionFlags = conditionFlags_;
  record.volumeId = volumeId_;
  record.volumeLabel = volumeLabel_;
}

void FSProcessor::LoadInformation(const PartitionInformation& record) {
  if (record.sectorSize == 0 || record.fsSectors == 0 || record.blockCount == 0 ||
      !RangeFits(record.badBlocks, record.freeBlocks, record.blockCount)) {
    throw InternalError("invalid generic partition information");
  }
  sectorSize_ = record.sectorSize;
  fsSectors_ = record.fsSectors;
  sectorsPerBlock_ = record.sectorsPerBlock;
  blockCount_ = record.blockCount;
  freeBlocks_ = record.freeBlocks;
  badBlocks_ = record.badBlocks;
  fileCount_ = record.fileCount;
  directoryCount_ = record.directoryCount;
  fileBytes_ = record.fileBytes;
  conditionFlags_ = record.conditionFlags;
  volumeId_ = record.volumeId;
  volumeLabel_ = record.volumeLabel;
}

void FSProcessor::GetUsedBlocksSnapshot(Bitmap& used) {
  GetUsedBlocks(used);
}

void FSProcessor::GetRegionBoundaries(NumberArray& boundaries) {
  boundaries.Init(1, 0);
}

Fdisk::SimpleDisk* FSProcessor::GetJournalReplayDrive() {
  return nullptr;
}

void FSProcessor::SetExcludePagefiles(bool) {}

void FSProcessor::GetIncrementalHash(Bitmap&, Buffer&, Bitmap&) {
  throw InternalError(kNoIncrementalHash);
}

void FSProcessor::GetFSBitmaps(Bitmap&, Bitmap&) {
  throw InternalError(kNoIncrementalHash);
}

void FSProcessor::TraverseDirectoryTree(FileEnumerator&, uint32_t, bool) {
  throw InternalError(kNoFileFiltering);
}

void FSProcessor::GetFilterBitmap(Bitmap&) {
  throw InternalError(kNoFileFiltering);
}

void FSProcessor::SetFileFilterBitmap(const Bitmap&) {
  throw InternalError(kNoFileFiltering);
}

void FSProcessor::SetPlacement(const Placement& placement) {
  sectorSize_ = placement.drive != nullptr ? placement.drive->GetBlockSize() : placement.sectorSize;
  if (placement.sectorSize != 0 && placement.sectorSize != sectorSize_) {
    throw InternalError("sector size does not match in SetPlacement");
  }
  if (sectorSize_ == 0) {
    throw InternalError("sector size not specified");
  }
  drive_ = placement.drive;
  startSector_ = placement.startSector;
  partitionSectors_ = placement.sectors;
  fsSectors_ = placement.sectors;
  cancelFlag_ = placement.cancelFlag;
  trackedSector_ = placement.trackedSector;
}

void FSProcessor::StorePlacement(PartitionInformation& record) const {
  record.drive = drive_;
  record.sectorSize = sectorSize_;
  record.startSector = startSector_;
  record.partitionSectors = partitionSectors_;
  record.trackedSector = trackedSector_;
  record.cancelFlag = cancelFlag_;
  record.fsSectors = fsSectors_;
  record.declaredSectors = fsSectors_;
}

void FSProcessor::Read(uint64_t firstSector, uint64_t count, void* buffer) {
  if (!RangeFits(firstSector, count, fsSectors_)) {
    throw InternalError("attempt to read outside partition");
  }
  if (reinterpret_cast<uintptr_t>(buffer) % sectorSize_ != 0) {
    throw InternalError("unaligned read");
  }
  if (const Common::Error error =
          drive_->Transfer(Fdisk::IoOperation::Read, startSector_ + firstSector, buffer, count)) {
    throw ReadError(error);
  }
  ThrowIfCanceled(cancelFlag_);
}

void FSProcessor::Write(uint64_t firstSector, uint64_t count, const void* buffer) {
  if (!RangeFits(firstSector, count, fsSectors_)) {
    throw InternalError("attempt to write outside partition");
  }
  if (reinterpret_cast<uintptr_t>(buffer) % sectorSize_ != 0) {
    throw InternalError("unaligned write");
  }
  if (const Common::Error error =
          drive_->Transfer(Fdisk::IoOperation::Write, startSector_ + firstSector,
                           const_cast<void*>(buffer), count)) {
    throw MakeError(ResizerError::WriteError, error);
  }
  sectorsWritten_ += count;
  ThrowIfCanceled(cancelFlag_);
}

void FSProcessor::ReadBlocks(std::span<const uint64_t> blocks, void* buffer) {
  ForEachRun(blocks, [&](size_t index, size_t length) {
    Read(blocks[index] * sectorsPerBlock_, length * sectorsPerBlock_,
         buffer == nullptr ? nullptr : static_cast<uint8_t*>(buffer) + index * BlockBytes());
  });
}

void FSProcessor::WriteBlocks(std::span<const uint64_t> blocks, const void* buffer) {
  ForEachRun(blocks, [&](size_t index, size_t length) {
    Write(blocks[index] * sectorsPerBlock_, length * sectorsPerBlock_,
          static_cast<const uint8_t*>(buffer) + index * BlockBytes());
  });
  ReportSectorsWritten();
}

void FSProcessor::StartCopy(uint64_t sectors) {
  sectorsToCopy_ = sectors;
  progress_.Start(sectors, sectorSize_);
}

void FSProcessor::CheckSectorsCopied() const {
  if (sectorsWritten_ != sectorsToCopy_) {
    throw InternalError("number of copied sectors differs from counted");
  }
}

Fdisk::SnapshotVolume& FSProcessor::Snapshot() const {
  auto* volume = dynamic_cast<Fdisk::SnapshotVolume*>(drive_);
  if (volume == nullptr) {
    throw SnapshotError();
  }
  return *volume;
}

void FSProcessor::SetSnapshotBitmap(bool reset, uint32_t originSector, uint32_t sectorsPerBit,
                                    uint64_t bitCount, ConstByteSpan bits) {
  if (reset) {
    CheckSnapshot(Snapshot().ControlRequests(Fdisk::SnapshotVolume::kResetRequests));
  }
  CheckSnapshot(Snapshot().SetRequestBitmap({originSector, sectorsPerBit, bitCount, bits}));
}

uint64_t FSProcessor::GetNextSnapshotSector() {
  Fdisk::SnapshotVolume::PendingRequest request;
  CheckSnapshot(Snapshot().GetPendingRequest(request));
  if (request.volume == nullptr) {
    return kNoSnapshotSector;
  }
  if (request.volume != drive_) {
    throw SnapshotError();
  }
  return request.position;
}

std::span<const uint64_t> FSProcessor::GetOpenFiles() {
  std::span<const uint64_t> files;
  CheckSnapshot(Snapshot().GetOpenFiles(files));
  return files;
}

uint32_t FSProcessor::GetGeometryWord() const {
  const Fdisk::Geometry& geometry = drive_->GetGeometry();
  return geometry.sectorsPerTrack | (geometry.highestHead + 1U) << 16;
}

uint32_t FSProcessor::GetCurrentTime32() {
  return static_cast<uint32_t>(GetCurrentTimeMs() / kMsPerSecond);
}

}  // namespace resizer
