// Sector-level access to the streams and file records of a placed NTFS volume.
#pragma once

#include <cstdint>

#include "resizer/generic/fs_processor.h"
#include "resizer/ntfs/runlist.h"

namespace resizer::ntfs {

// The size of one request when metadata are read in bulk.
inline constexpr uint64_t kReadBatchBytes = 256 * kKiB;

// Clusters, file records and index blocks take a power of two of sectors, at most 128.
bool IsValidSectorsCount(uint64_t sectors);

struct MftLayout {
  uint32_t sectorsPerRecord = 0;
  uint64_t recordCount = 0;
  uint64_t cluster = 0;
  uint32_t firstExtentRecords = 0;  // At most 16: those that a driver needs to find the rest.
  StoredRunlist runs;
  uint64_t mirrorCluster = 0;
  uint64_t mirroredRecords = 0;
};

struct SectorArea {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Takes its geometry and its I/O from the processor that owns it.
class Volume {
 public:
  explicit Volume(FSProcessor& io) : io_(io) {}

  FSProcessor& Io() const { return io_; }
  MftLayout& Mft() { return mft_; }
  const MftLayout& Mft() const { return mft_; }

  uint32_t SectorSize() const { return io_.SectorSize(); }
  uint32_t SectorsPerCluster() const { return io_.SectorsPerBlock(); }
  uint64_t ClusterBytes() const { return io_.BlockBytes(); }
  uint64_t ClusterCount() const { return io_.BlockCount(); }
  uint32_t RecordBytes() const { return mft_.sectorsPerRecord * SectorSize(); }

  uint64_t ClustersForBytes(uint64_t bytes) const {
    return DivideRoundingUp(bytes, ClusterBytes());
  }
  uint64_t ClustersForBits(uint64_t bits) const {
    return DivideRoundingUp(bits, 8 * ClusterBytes());
  }
  uint64_t ClustersForRecords(uint64_t records) const {
    return DivideRoundingUp(records * mft_.sectorsPerRecord, SectorsPerCluster());
  }
  // The VCNs that one index block of that size spans.
  uint32_t IndexBlockUnit(uint32_t blockSize) const;

  // The boot sector's form of a record or index-block size. Decoding throws InvalidFileSystem.
  uint32_t DecodeSectorsCount(int8_t stored) const;
  int8_t EncodeSectorsCount(uint32_t sectors) const;

  AlignedBuffer AllocateSectors(uint64_t count) const {
    return AlignedBuffer(count * SectorSize(), SectorSize());
  }

  // Where the stream continues without a break from its sector `sector` on. Throws
  // InvalidFileReference beyond its end.
  SectorArea GetContinuousArea(const StoredRunlist& runs, uint64_t sector) const;
  // The buffers hold whole, aligned sectors.
  void ReadAttributeSectors(const StoredRunlist& runs, uint64_t firstSector, ByteSpan buffer) const;
  void WriteAttributeSectors(const StoredRunlist& runs, uint64_t firstSector,
                             ConstByteSpan buffer) const;

  // Consecutive records in their stored form.
  void ReadFileRecords(uint64_t firstNumber, ByteSpan images) const;
  // Keeps the mirror up to date.
  void WriteFileRecord(uint64_t number, ConstByteSpan image) const;

  // Writes the first `clusters` clusters of a stream: the bitmap, then `fill` in every further bit.
  // Reports progress.
  void WriteBitmap(const StoredRunlist& runs, uint64_t clusters, const Bitmap& bitmap,
                   uint8_t fill) const;
  // An empty $LogFile is all ones.
  void ResetLogFile(const StoredRunlist& runs) const {
    WriteBitmap(runs, runs.Clusters(), {}, 0xFF);
  }

 private:
  FSProcessor& io_;
  MftLayout mft_;
};

// Fills `target` with the bytes of the bitmap from `firstByte` on, and with `fill` after its end.
void CopyBitmapBytes(const Bitmap& bitmap, uint64_t firstByte, uint8_t fill, ByteSpan target);

// The data size that NTFS gives a bitmap: whole 64-bit words.
constexpr uint64_t StoredBitmapBytes(uint64_t bits) {
  return DivideRoundingUp(bits, 64) * sizeof(uint64_t);
}

}  // namespace resizer::ntfs
