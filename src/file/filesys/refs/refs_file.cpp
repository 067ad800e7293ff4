#include <algorithm>
#include <cstring>

#include "common/arithmetic.h"
#include "file/filesys/refs/refs_objects.h"

namespace refs {
namespace {

enum DataChecksum : uint16_t { kNoChecksum = 0x0050, kUnitCrc32c = 0x00D0, kUnitCrc64 = 0x0150 };

constexpr uint32_t kMaxUnitBytes = 16 * kKiB;

}  // namespace

std::optional<StreamSizes> ReadStreamSizes(ByteView value) {
  if (value.size() < 8) {
    return std::nullopt;
  }
  const uint32_t header = value.Read<le32>(0);
  const uint16_t information = value.Read<le16>(4);
  if (information < 8 || uint64_t{information} + 44 > header || header > value.size()) {
    return std::nullopt;
  }
  return StreamSizes{value.Read<le64>(information + 0x0C), value.Read<le64>(information + 0x14),
                     value.Read<le64>(information + 0x1C)};
}

ReFSDriver::ReFSFile::ReFSFile(ReFSDriver& driver, const ObjectId& tree, ByteView streamValue)
    : driver_(driver),
      extents_(driver, tree, streamValue),
      // A sector larger than a unit is a unit of its own; no unit is shorter than a sector.
      unitSectors_(std::max(std::min(driver.ClusterSize(), kMaxUnitBytes) / driver.SectorSize(),
                            uint32_t{1})) {
  const std::optional<StreamSizes> sizes = ReadStreamSizes(streamValue);
  if (!sizes) {
    ThrowCorrupted();
  }
  size_ = static_cast<int64_t>(sizes->fileSize);
  validLength_ = static_cast<int64_t>(sizes->validLength);
  // A negative size would make the file read as empty, or as zeros, with success.
  if (size_ < 0 || validLength_ < 0) {
    ThrowCorrupted();
  }
}

void ReFSDriver::ReFSFile::FindExtent(uint64_t fileCluster) {
  if (current_ && current_->Holds(fileCluster)) {
    return;
  }
  const std::optional<uint64_t> previousEnd =
      current_ ? std::optional(current_->firstFileCluster + current_->clusterCount) : std::nullopt;
  current_.reset();
  std::optional<ByteView> entry;
  if (fileCluster == 0 || fileCluster == previousEnd) {
    if (fileCluster == 0) {
      extents_.Reset();
    }
    entry = extents_.NextExtent();
    if (!entry || entry->Read<le64>(0x0C) != fileCluster) {
      ThrowCorrupted();
    }
  } else {
    entry = extents_.FindExtent(fileCluster);
    if (!entry) {
      ThrowCorrupted();
    }
  }

  const uint64_t first = entry->Read<le64>(0x00);
  const uint64_t count = entry->Read<le32>(0x14);
  const uint64_t perBand = driver_.VolumeGeometry().ClustersPerBand();
  const std::optional<uint64_t> physical = driver_.Containers().Translate(first);
  if (first / perBand < 4 || !physical || count == 0 || count > perBand - first % perBand) {
    ThrowCorrupted();
  }
  current_ = Extent{Bytes(entry->begin(), entry->end()), entry->Read<le64>(0x0C), count,
                    *physical * driver_.VolumeGeometry().sectorsPerCluster};
}

void ReFSDriver::ReFSFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  if (offset >= static_cast<uint64_t>(size_) || destination.empty()) {
    return;
  }
  const uint64_t sectorSize = driver_.SectorSize();
  const uint64_t clusterSize = driver_.ClusterSize();
  const uint64_t unitBytes = unitSectors_ * sectorSize;
  const uint64_t validLength = static_cast<uint64_t>(validLength_);
  uint64_t left = std::min<uint64_t>(destination.size(), static_cast<uint64_t>(size_) - offset);
  uint8_t* out = destination.data();

  while (left != 0 && offset < validLength) {
    FindExtent(offset / clusterSize);
    const Extent& extent = *current_;
    const uint64_t unit = (offset / sectorSize -
                           extent.firstFileCluster * driver_.VolumeGeometry().sectorsPerCluster) /
                          unitSectors_;
    const ByteView entry(extent.entry);
    const uint64_t extentEnd = (extent.firstFileCluster + extent.clusterCount) * clusterSize;
    const uint64_t wholeUnits =
        AlignDown(std::min({left, validLength - offset, extentEnd - offset}), unitBytes);
    if (entry.Read<le16>(0x08) == kNoChecksum && offset % unitBytes == 0 && wholeUnits != 0) {
      // Whole units without checksums need no buffer of their own.
      const uint64_t extentSector =
          extent.firstFileCluster * driver_.VolumeGeometry().sectorsPerCluster;
      driver_.ReadNoCache(ByteSpan(out, wholeUnits),
                          extent.firstSector + offset / sectorSize - extentSector, unitSectors_,
                          extent.firstSector);
      done += wholeUnits;
      out += wholeUnits;
      offset += wholeUnits;
      left -= wholeUnits;
      continue;
    }
    const Buffer buffer =
        driver_.GetExactBuffer(extent.firstSector + unit * unitSectors_, unitSectors_);
    switch (entry.Read<le16>(0x08)) {
      case kNoChecksum:
        break;
      case kUnitCrc32c:
        if (entry.size() < 0x18 + 4 * (unit + 1) ||
            CachedChecksum(buffer, ChecksumKind::Crc32c, buffer.Data()) !=
                entry.Read<le32>(0x18 + 4 * unit)) {
          ThrowCorrupted();
        }
        break;
      case kUnitCrc64:
        if (entry.size() < 0x18 + 8 * (unit + 1) ||
            CachedChecksum(buffer, ChecksumKind::Crc64, buffer.Data()) !=
                entry.Read<le64>(0x18 + 8 * unit)) {
          ThrowCorrupted();
        }
        break;
      default:
        ThrowCorrupted();
    }
    const uint64_t within = offset % unitBytes;
    const uint64_t part = std::min({unitBytes - within, validLength - offset, left});
    std::memcpy(out, buffer.Data().data() + within, part);
    done += part;
    out += part;
    offset += part;
    left -= part;
  }
  std::memset(out, 0, left);
  done += left;
}

PhysLocation ReFSDriver::ReFSFile::GetPhysLocation(uint64_t offset) {
  const uint64_t sectorSize = driver_.SectorSize();
  const auto size = static_cast<uint64_t>(size_);
  const auto validLength = static_cast<uint64_t>(validLength_);
  if (validLength < size && validLength % sectorSize != 0) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= size || offset % sectorSize != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  if (offset >= validLength) {
    return {UINT64_MAX, DivideRoundingUp(size - offset, sectorSize)};
  }
  FindExtent(offset / driver_.ClusterSize());
  const uint64_t sector = offset / sectorSize;
  const uint64_t extentStart =
      current_->firstFileCluster * driver_.VolumeGeometry().sectorsPerCluster;
  const uint64_t stored = DivideRoundingUp(std::min(size, validLength) - offset, sectorSize);
  const uint64_t inExtent =
      current_->clusterCount * driver_.VolumeGeometry().sectorsPerCluster - (sector - extentStart);
  return {current_->firstSector + (sector - extentStart), std::min(stored, inExtent)};
}

uint64_t ReFSDriver::ReFSFile::GetStartSector() {
  if (size_ < 1 || validLength_ < 1) {
    throw MakeError(FileError::NotSupported);
  }
  FindExtent(0);
  return current_->firstSector;
}

void ReFSDriver::ReFSFile::Write(ConstByteSpan /*source*/, uint64_t /*offset*/,
                                 uint64_t& /*done*/) {
  throw MakeError(FileError::ReadOnly);
}

void ReFSDriver::ReFSFile::Truncate(uint64_t /*size*/) {
  throw MakeError(FileError::ReadOnly);
}

void ReFSDriver::ReFSFile::SetTime(const EntryTimes& /*times*/) {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace refs
