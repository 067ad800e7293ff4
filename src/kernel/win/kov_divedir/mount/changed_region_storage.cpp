#include "kernel/win/kov_divedir/mount/changed_region_storage.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace Kernel::KovDivedir::Mount {
namespace {

// Table entries for one transfer.
constexpr size_t kTableBatch = 4096;

}  // namespace

ChangedRegionStorage::ChangedRegionStorage(std::unique_ptr<rio_file> file, Start start,
                                           uint32_t sectorSize, uint64_t sectorCount)
    : file_(std::move(file)), sectorSize_(sectorSize) {
  if (start == Start::Existing) {
    Deserialize(sectorCount);
  } else {
    dataEnd_ = file_->Size();
    CheckFile(FileError::Seek);
  }
}

void ChangedRegionStorage::CheckFile(FileError code, const Common::ErrorSite& site) {
  if (file_->HasError()) {
    throw MakeError(code, file_->TakeError(), site);
  }
}

void ChangedRegionStorage::SeekTo(uint64_t offset) {
  if (file_->Seek(static_cast<int64_t>(offset)) != offset || file_->HasError()) {
    throw MakeError(FileError::Seek, file_->TakeError());
  }
}

void ChangedRegionStorage::ReadAt(uint64_t offset, ByteSpan buffer) {
  SeekTo(offset);
  file_->Read(buffer);
  CheckFile(FileError::Read);
}

void ChangedRegionStorage::WriteAt(uint64_t offset, ConstByteSpan data) {
  SeekTo(offset);
  file_->Write(data);
  CheckFile(FileError::Write);
}

const ChangedRegion* ChangedRegionStorage::FindOverlappingRegion(uint64_t first,
                                                                 uint64_t end) const {
  auto region = regions_.upper_bound(first);
  if (region != regions_.begin() && std::prev(region)->second.End() > first) {
    --region;
  }
  return region != regions_.end() && region->second.Overlaps(first, end) ? &region->second
                                                                         : nullptr;
}

template <class Span, class InRegion, class InGap>
void ChangedRegionStorage::ForEachPiece(uint64_t sector, Span buffer, InRegion inRegion,
                                        InGap inGap) {
  const uint64_t end = sector + buffer.size() / sectorSize_;
  while (sector < end) {
    const ChangedRegion* region = FindOverlappingRegion(sector, end);
    const bool isChanged = region != nullptr && region->startSector <= sector;
    const uint64_t pieceEnd = isChanged           ? std::min(region->End(), end)
                              : region != nullptr ? region->startSector.Value()
                                                  : end;
    const Span piece = buffer.first((pieceEnd - sector) * sectorSize_);
    if (isChanged) {
      inRegion(region->fileOffset + (sector - region->startSector) * sectorSize_, piece);
    } else {
      inGap(sector, piece);
    }
    buffer = buffer.subspan(piece.size());
    sector = pieceEnd;
  }
}

Common::Error ChangedRegionStorage::Read(uint64_t firstSector, ByteSpan buffer) {
  const auto readChanged = [this](uint64_t offset, ByteSpan piece) { ReadAt(offset, piece); };
  const auto readOriginal = [this](uint64_t sector, ByteSpan piece) {
    if (const Common::Error error = ReadSource(sector, piece)) {
      throw MakeError(FileError::Read, error);
    }
  };
  return CaptureError([&] { ForEachPiece(firstSector, buffer, readChanged, readOriginal); });
}

Common::Error ChangedRegionStorage::Write(uint64_t firstSector, ConstByteSpan data) {
  const auto overwrite = [this](uint64_t offset, ConstByteSpan piece) { WriteAt(offset, piece); };
  const auto append = [this](uint64_t sector, ConstByteSpan piece) {
    WriteAt(dataEnd_, piece);
    regions_[sector] = {sector, piece.size() / sectorSize_, dataEnd_};
    dataEnd_ += piece.size();
  };
  wasWritten_ = wasWritten_ || !data.empty();
  return CaptureError([&] {
    Unseal();
    ForEachPiece(firstSector, data, overwrite, append);
  });
}

// Cuts off the table, or what a failed write left behind the data.
void ChangedRegionStorage::Unseal() {
  sealed_ = false;
  if (file_->SeekEnd(0) > dataEnd_) {
    file_->Seek(static_cast<int64_t>(dataEnd_));
    file_->Truncate(dataEnd_);
  }
  CheckFile(FileError::Seek);
}

Common::Error ChangedRegionStorage::WriteRegionsTable() {
  if (sealed_) {
    return {};
  }
  return CaptureError([&] {
    const uint64_t tableSize = regions_.size() * sizeof(ChangedRegion);
    if (tableSize > INT32_MAX) {
      throw MakeError(FileError::Write);
    }
    Unseal();
    SeekTo(dataEnd_);
    std::vector<ChangedRegion> batch;
    for (auto region = regions_.begin(); region != regions_.end(); batch.clear()) {
      for (; region != regions_.end() && batch.size() < kTableBatch; ++region) {
        batch.push_back(region->second);
      }
      file_->Write(ElementBytes(batch));
      CheckFile(FileError::Write);
    }
    const RegionTableTrailer trailer{.fileSize = dataEnd_ + tableSize + sizeof(trailer),
                                     .tableSize = static_cast<int32_t>(tableSize),
                                     .sectorSize = sectorSize_};
    file_->Write(AsBytes(trailer));
    CheckFile(FileError::Seek);
    sealed_ = true;
  });
}

void ChangedRegionStorage::Deserialize(uint64_t sectorCount) {
  const uint64_t fileSize = file_->Size();
  CheckFile(FileError::Seek);
  MountParameterRecord record{};
  RegionTableTrailer trailer{};
  if (fileSize < sizeof(record) + sizeof(trailer)) {
    throw MakeError(FileError::Corrupted);
  }
  const uint64_t tableEnd = fileSize - sizeof(trailer);
  ReadAt(tableEnd, AsWritableBytes(trailer));
  ReadAt(0, AsWritableBytes(record));
  const auto tableSize = static_cast<uint64_t>(trailer.tableSize);
  if (trailer.fileSize != fileSize || tableSize > tableEnd || trailer.sectorSize != sectorSize_) {
    throw MakeError(FileError::Corrupted);
  }
  dataEnd_ = tableEnd - tableSize;

  // Bytes that make no whole entry are ignored.
  const uint64_t entryCount = tableSize / sizeof(ChangedRegion);
  for (uint64_t index = 0; index < entryCount; index += kTableBatch) {
    std::vector<ChangedRegion> batch(std::min<uint64_t>(entryCount - index, kTableBatch));
    ReadAt(dataEnd_ + index * sizeof(ChangedRegion), WritableElementBytes(batch));
    for (const ChangedRegion& region : batch) {
      AddStoredRegion(region, static_cast<uint64_t>(record.recordSize), sectorCount);
    }
  }
  sealed_ = true;
}

void ChangedRegionStorage::AddStoredRegion(const ChangedRegion& region, uint64_t dataStart,
                                           uint64_t sectorCount) {
  // Of the entries for one first sector, the first counts.
  if (region.sectorCount == 0 || regions_.contains(region.startSector)) {
    return;
  }
  const bool liesInData = region.fileOffset >= dataStart && region.fileOffset <= dataEnd_ &&
                          region.sectorCount <= (dataEnd_ - region.fileOffset) / sectorSize_;
  if (!liesInData || !RangeFits(region.startSector, region.sectorCount, sectorCount) ||
      FindOverlappingRegion(region.startSector, region.End()) != nullptr) {
    throw MakeError(FileError::Corrupted);
  }
  regions_[region.startSector] = region;
}

}  // namespace Kernel::KovDivedir::Mount
