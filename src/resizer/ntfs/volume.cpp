#include "resizer/ntfs/volume.h"

#include <algorithm>

#include "formats/ntfs/boot_sector.h"
#include "formats/ntfs/index_layout.h"
#include "resizer/generic/copy_plan.h"

namespace resizer::ntfs {

bool IsValidSectorsCount(uint64_t sectors) {
  return IsPowerOfTwo(sectors) && sectors <= kMaxSectorsPerCluster;
}

uint32_t Volume::IndexBlockUnit(uint32_t blockSize) const {
  return VcnsPerIndexBlock(blockSize, static_cast<uint32_t>(ClusterBytes()));
}

uint32_t Volume::DecodeSectorsCount(int8_t stored) const {
  const uint64_t sectors = ::ntfs::DecodeRecordSize(stored, ClusterBytes()) / SectorSize();
  if (!IsValidSectorsCount(sectors))
    throw InvalidFileSystem();
  return static_cast<uint32_t>(sectors);
}

int8_t Volume::EncodeSectorsCount(uint32_t sectors) const {
  const uint32_t clusters = sectors / SectorsPerCluster();
  if (clusters >= 1 && clusters <= INT8_MAX)
    return static_cast<int8_t>(clusters);
  return static_cast<int8_t>(-static_cast<int>(Log2(uint64_t{sectors} * SectorSize())));
}

SectorArea Volume::GetContinuousArea(const StoredRunlist& runs, uint64_t sector) const {
  const std::optional<Run> run = runs.GetLCN(sector / SectorsPerCluster());
  Require(run && run->lcn < ClusterCount(), ThrowInvalidFileReference);
  const uint64_t offset = sector % SectorsPerCluster();
  return {run->lcn * SectorsPerCluster() + offset, run->length * SectorsPerCluster() - offset};
}

void Volume::ReadAttributeSectors(const StoredRunlist& runs, uint64_t firstSector,
                                  ByteSpan buffer) const {
  const uint64_t sectors = buffer.size() / SectorSize();
  for (uint64_t done = 0; done < sectors;) {
    const SectorArea area = GetContinuousArea(runs, firstSector + done);
    const uint64_t count = std::min(area.count, sectors - done);
    io_.Read(area.first, count, &buffer[done * SectorSize()]);
    done += count;
  }
}

void Volume::WriteAttributeSectors(const StoredRunlist& runs, uint64_t firstSector,
                                   ConstByteSpan buffer) const {
  const uint64_t sectors = buffer.size() / SectorSize();
  for (uint64_t done = 0; done < sectors;) {
    const SectorArea area = GetContinuousArea(runs, firstSector + done);
    const uint64_t count = std::min(area.count, sectors - done);
    io_.Write(area.first, count, &buffer[done * SectorSize()]);
    done += count;
  }
}

void Volume::ReadFileRecords(uint64_t firstNumber, ByteSpan images) const {
  Require(RangeFits(firstNumber, images.size() / RecordBytes(), mft_.recordCount),
          ThrowInvalidFileReference);
  ReadAttributeSectors(mft_.runs, firstNumber * mft_.sectorsPerRecord, images);
}

void Volume::WriteFileRecord(uint64_t number, ConstByteSpan image) const {
  Require(number < mft_.recordCount, ThrowInvalidFileReference);
  const uint64_t offset = number * mft_.sectorsPerRecord;
  WriteAttributeSectors(mft_.runs, offset, image);
  if (number < mft_.mirroredRecords) {
    io_.Write(mft_.mirrorCluster * SectorsPerCluster() + offset, mft_.sectorsPerRecord,
              image.data());
  }
}

void Volume::WriteBitmap(const StoredRunlist& runs, uint64_t clusters, const Bitmap& bitmap,
                         uint8_t fill) const {
  const uint64_t chunkClusters =
      std::max<uint64_t>(1, std::min(clusters, kCopyBufferBytes / ClusterBytes()));
  AlignedBuffer buffer = AllocateSectors(chunkClusters * SectorsPerCluster());
  for (uint64_t done = 0; done < clusters; done += chunkClusters) {
    const ByteSpan chunk =
        buffer.Span().first(std::min(chunkClusters, clusters - done) * ClusterBytes());
    CopyBitmapBytes(bitmap, done * ClusterBytes(), fill, chunk);
    WriteAttributeSectors(runs, done * SectorsPerCluster(), chunk);
    io_.ReportSectorsWritten();
  }
}

void CopyBitmapBytes(const Bitmap& bitmap, uint64_t firstByte, uint8_t fill, ByteSpan target) {
  FillBytes(target, fill);
  const uint64_t wholeBytes = bitmap.Size() / 8;
  if (firstByte < wholeBytes) {
    const uint64_t count = std::min<uint64_t>(wholeBytes - firstByte, target.size());
    CopyBytes(target, bitmap.Data().subspan(firstByte, count));
  }
  const unsigned lastByteMask = (1U << bitmap.Size() % 8) - 1;
  if (lastByteMask != 0 && firstByte <= wholeBytes && wholeBytes - firstByte < target.size()) {
    target[wholeBytes - firstByte] =
        static_cast<uint8_t>((bitmap.Data()[wholeBytes] & lastByteMask) | (fill & ~lastByteMask));
  }
}

}  // namespace resizer::ntfs
