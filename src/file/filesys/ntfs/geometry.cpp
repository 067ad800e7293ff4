#include "file/filesys/ntfs/geometry.h"

#include "common/byte_view.h"
#include "formats/ntfs/boot_sector.h"

namespace ntfs {
namespace {

uint32_t CheckedRecordSize(int8_t code, const Geometry& geometry) {
  const uint64_t size = DecodeRecordSize(code, geometry.clusterSize);
  if (size < geometry.sectorSize || size > kMaxProtectedSize)
    ThrowCorrupted();
  return static_cast<uint32_t>(size);
}

}  // namespace

Geometry ParseBootSector(ConstByteSpan sector, uint32_t sectorSize, uint64_t partitionSectors) {
  if (sectorSize < sizeof(BootSector))
    ThrowCorrupted();
  const auto& boot = ByteView(sector).At<BootSector>();
  if (boot.endMarker != kBootEndMarker || boot.oemId != kOemId ||
      !IsPowerOfTwo(boot.sectorsPerCluster) || boot.mftCluster == 0 || boot.mftMirrorCluster == 0 ||
      boot.mftCluster == boot.mftMirrorCluster ||
      AlignDown(boot.totalSectors, boot.sectorsPerCluster) > partitionSectors) {
    ThrowCorrupted();
  }

  Geometry geometry;
  geometry.sectorSize = sectorSize;
  geometry.sectorsPerCluster = boot.sectorsPerCluster;
  geometry.clusterSize = sectorSize * boot.sectorsPerCluster;
  geometry.fileRecordSize = CheckedRecordSize(boot.clustersPerFileRecord, geometry);
  geometry.indexBlockSize = CheckedRecordSize(boot.clustersPerIndexBlock, geometry);
  geometry.totalSectors = boot.totalSectors;
  geometry.clusterCount = boot.totalSectors / boot.sectorsPerCluster;
  geometry.mftCluster = boot.mftCluster;
  if (geometry.mftCluster >= geometry.clusterCount)
    ThrowCorrupted();
  return geometry;
}

}  // namespace ntfs
