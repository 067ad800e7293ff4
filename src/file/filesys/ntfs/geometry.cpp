#include "file/filesys/ntfs/geometry.h"

#include "common/byte_view.h"
#include "formats/ntfs/boot_sector.h"

namespace ntfs {
namespace {

uint32_t DecodeRecordSize(int8_t code, const Geometry& geometry) {
  uint64_t size = 0;
  if (code > 0) {
    size = uint64_t{geometry.clusterSize} * static_cast<uint8_t>(code);
  } else if (code > -32) {
    size = uint64_t{1} << -code;
  }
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
  geometry.fileRecordSize = DecodeRecordSize(boot.clustersPerFileRecord, geometry);
  geometry.indexBlockSize = DecodeRecordSize(boot.clustersPerIndexBlock, geometry);
  geometry.totalSectors = boot.totalSectors;
  geometry.clusterCount = boot.totalSectors / boot.sectorsPerCluster;
  geometry.mftCluster = boot.mftCluster;
  if (geometry.mftCluster >= geometry.clusterCount)
    ThrowCorrupted();
  return geometry;
}

}  // namespace ntfs
