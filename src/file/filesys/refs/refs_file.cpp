/*
 * Reads the stored bytes of a version 3 file through its extent tree. ReadStored and RunAt both
 * start with FindExtent, which leaves in current_ a checked extent for the wanted cluster; their
 * sector arithmetic relies on it. ReadStored then works in units of sectors, because each checksum
 * in an extent's entry covers one unit, and it fills the destination either directly or from a
 * buffer. The iterator's position and current_ carry over between calls, so a read in file order
 * takes the next extent without a new search.
 */
#include <algorithm>
#include <cstring>

#include "common/arithmetic.h"
#include "file/filesys/refs/refs_objects.h"

namespace refs {
namespace {

enum DataChecksum : uint16_t { kNoChecksum = 0x0050, kUnitCrc32c = 0x00D0, kUnitCrc64 = 0x0150 };

// Clusters up to this size are one unit, and larger ones are split: with 512-byte sectors, a 4 KiB
// cluster gives units of 8 sectors and a 64 KiB cluster units of 32.
constexpr uint32_t kMaxUnitBytes = 16 * kKiB;

}  // namespace

ReFSDriver::ReFSFile::ReFSFile(ReFSDriver& driver, const BTreeIterator& attributes,
                               ByteView streamValue)
    : StreamFile(driver.SectorSize(), streamValue),
      driver_(driver),
      extents_(attributes, streamValue),
      // A sector larger than a unit is a unit of its own; no unit is shorter than a sector.
      unitSectors_(std::max(std::min(driver.ClusterSize(), kMaxUnitBytes) / driver.SectorSize(),
                            uint32_t{1})) {}

void ReFSDriver::ReFSFile::FindExtent(uint64_t fileCluster) {
  if (current_ && current_->Holds(fileCluster)) {
    return;
  }
  // Taken before current_ is cleared. After an extent of clusters 0 to 7 the end is 8, so a
  // request for cluster 8 just steps the iterator. Clearing first also means that a throw below
  // leaves no old extent behind.
  const std::optional<uint64_t> previousEnd =
      current_ ? std::optional(current_->firstFileCluster + current_->clusterCount) : std::nullopt;
  current_.reset();
  std::optional<ByteView> entry;
  if (fileCluster == 0 || fileCluster == previousEnd) {
    if (fileCluster == 0) {
      extents_.Reset();
    }
    entry = extents_.NextExtent();
    // Extents taken in sequence must join without a gap, so one that starts elsewhere is damage.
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
  // Only the first cluster is translated and the rest are taken to follow it, so an extent may not
  // run past its band. With 1024 clusters to a band, one that starts 1000 clusters in may hold at
  // most 24.
  if (first / perBand < 4 || !physical || count == 0 || count > perBand - first % perBand) {
    ThrowCorrupted();
  }
  current_ = Extent{Bytes(entry->begin(), entry->end()), entry->Read<le64>(0x0C), count,
                    *physical * driver_.VolumeGeometry().sectorsPerCluster};
}

uint64_t ReFSDriver::ReFSFile::ReadStored(ByteSpan destination, uint64_t offset) {
  const uint64_t sectorSize = driver_.SectorSize();
  const uint64_t clusterSize = driver_.ClusterSize();
  const uint64_t unitBytes = unitSectors_ * sectorSize;
  FindExtent(offset / clusterSize);
  const Extent& extent = *current_;
  const uint64_t extentSector =
      extent.firstFileCluster * driver_.VolumeGeometry().sectorsPerCluster;
  // Units count from the start of the extent, as the checksums in its entry do. If the extent
  // begins at sector 80 of the file and units have 8 sectors, file sector 88 lies in unit 1.
  const uint64_t unit = (offset / sectorSize - extentSector) / unitSectors_;
  const ByteView entry(extent.entry);
  const uint64_t extentEnd = (extent.firstFileCluster + extent.clusterCount) * clusterSize;
  // A destination of 10000 bytes with 4096-byte units takes 8192 here; StreamFile::Read asks again
  // for the other 1808.
  const uint64_t wholeUnits =
      AlignDown(std::min<uint64_t>(destination.size(), extentEnd - offset), unitBytes);
  if (entry.Read<le16>(0x08) == kNoChecksum && offset % unitBytes == 0 && wholeUnits != 0) {
    // Whole units without checksums need no buffer of their own.
    driver_.ReadNoCache(destination.first(wholeUnits),
                        extent.firstSector + offset / sectorSize - extentSector, unitSectors_,
                        extent.firstSector);
    return wholeUnits;
  }
  const Buffer buffer =
      driver_.GetExactBuffer(extent.firstSector + unit * unitSectors_, unitSectors_);
  switch (entry.Read<le16>(0x08)) {
    case kNoChecksum:
      break;
    case kUnitCrc32c:
      // Checksums start at 0x18, so the one of unit 2 lies at 0x20 and needs an entry of at least
      // 0x24 bytes. The size is tested before the read.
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
  const uint64_t part = std::min<uint64_t>(unitBytes - within, destination.size());
  std::memcpy(destination.data(), buffer.Data().data() + within, part);
  return part;
}

PhysLocation ReFSDriver::ReFSFile::RunAt(uint64_t offset) {
  FindExtent(offset / driver_.ClusterSize());
  const uint64_t sectorsPerCluster = driver_.VolumeGeometry().sectorsPerCluster;
  // Sectors already passed come off the run: 5 sectors into an extent of 4 clusters with 8 sectors
  // each, 27 remain.
  const uint64_t intoExtent =
      offset / driver_.SectorSize() - current_->firstFileCluster * sectorsPerCluster;
  return {current_->firstSector + intoExtent,
          current_->clusterCount * sectorsPerCluster - intoExtent};
}

}  // namespace refs
