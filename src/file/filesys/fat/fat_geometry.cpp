/*
 * Turns a boot sector into the sector positions and counts that the FAT code works with.
 * FromBootSector checks the shared fields, then a layout function fills in the rest according to
 * the FAT type. Both layout functions set the FAT and root sizes first, because PlaceDataArea adds
 * them up to find the data area, and then let CutToFatSize lower the cluster count. A failed check
 * leaves through RequireSound, so no partly filled geometry is returned.
 */
#include "file/filesys/fat/fat_geometry.h"

#include <algorithm>
#include <bit>

#include "common/byte_view.h"
#include "common/file_error.h"
#include "formats/fat/boot_sector.h"
#include "formats/fat/directory_entry.h"

namespace {

constexpr uint32_t kMaxFatCount = 127;

// Needs fatSectors and rootSectors to be final. Sectors left over after the last whole cluster are
// not counted.
void PlaceDataArea(FATGeometry& geometry, const fat::BiosParameters& bios, uint32_t maxClusters) {
  const uint32_t total =
      bios.totalSectors32 != 0 ? uint32_t{bios.totalSectors32} : uint32_t{bios.totalSectors16};
  // The sum is formed in 64 bits, so that large FAT sizes cannot wrap round and pass the
  // comparison with the total.
  const uint64_t dataStart = geometry.reservedSectors +
                             uint64_t{geometry.fatCount} * geometry.fatSectors +
                             geometry.rootSectors;
  RequireSound(dataStart < total);
  geometry.dataStart = static_cast<uint32_t>(dataStart);
  geometry.clusterCount = (total - geometry.dataStart) / geometry.sectorsPerCluster;
  RequireSound(geometry.clusterCount >= 1 && geometry.clusterCount <= maxClusters);
}

// Clusters for which the FAT has no entry cannot be used.
void CutToFatSize(FATGeometry& geometry, uint32_t entryBits) {
  // A FAT12 table of 9 sectors of 512 bytes holds 9 * 512 * 8 / 12 = 3072 entries. The first two
  // describe no cluster, so it serves at most 3070 clusters.
  const uint64_t entries = uint64_t{geometry.fatSectors} * geometry.sectorSize * 8 / entryBits;
  geometry.clusterCount = static_cast<uint32_t>(
      std::min<uint64_t>(geometry.clusterCount, entries - fat::kFirstCluster));
}

void ReadFat32Layout(FATGeometry& geometry, const fat::BootSector32& boot) {
  const fat::Fat32Parameters& fat32 = boot.fat32;
  RequireSound(fat32.version == 0 && fat32.fatSectors != 0);
  geometry.type = FATGeometry::Type::Fat32;
  geometry.fatSectors = fat32.fatSectors;
  PlaceDataArea(geometry, boot.bios, fat::kMaxFat32Clusters);
  CutToFatSize(geometry, 32);

  geometry.rootCluster = fat32.rootCluster;
  const uint32_t activeFat = fat32.extendedFlags & fat::Fat32Parameters::kActiveFatMask;
  // IsValidCluster depends on clusterCount, so the root can be checked only after the count has
  // been cut.
  RequireSound(geometry.IsValidCluster(geometry.rootCluster) && activeFat < geometry.fatCount);
  geometry.activeFatStart = geometry.reservedSectors + activeFat * geometry.fatSectors;
  geometry.mirrorFats =
      geometry.fatCount > 1 && (fat32.extendedFlags & fat::Fat32Parameters::kNoMirroring) == 0;
  // A sector number outside the reserved area is not an error; fsInfoSector then stays 0, which
  // means there is none.
  if (fat32.fsInfoSector < geometry.reservedSectors) {
    geometry.fsInfoSector = fat32.fsInfoSector;
  }
}

void ReadFat12Or16Layout(FATGeometry& geometry, const fat::BiosParameters& bios) {
  // With 512-byte sectors and 32-byte entries this is 16, so 224 root entries take 14 sectors. The
  // root must fill whole sectors.
  const uint32_t entriesPerSector = geometry.sectorSize / sizeof(fat::DirectoryEntry);
  RequireSound(bios.rootEntries != 0 && bios.rootEntries % entriesPerSector == 0);
  geometry.rootSectors = bios.rootEntries / entriesPerSector;
  geometry.fatSectors = bios.fatSectors16;
  PlaceDataArea(geometry, bios, fat::kMaxFat16Clusters);

  // The cluster count alone separates FAT12 from FAT16, and the entry width that CutToFatSize
  // needs follows from it.
  const bool isFat12 = geometry.clusterCount <= fat::kMaxFat12Clusters;
  CutToFatSize(geometry, isFat12 ? 12 : 16);
  // The cut must not move the count across the limit, or type and entry width would disagree. A
  // FAT16 volume of 5000 clusters whose table has 8 sectors of 512 bytes would be cut to 2046 and
  // is rejected.
  RequireSound(isFat12 == (geometry.clusterCount <= fat::kMaxFat12Clusters));
  geometry.type = isFat12 ? FATGeometry::Type::Fat12 : FATGeometry::Type::Fat16;
  geometry.activeFatStart = geometry.reservedSectors;
  geometry.mirrorFats = geometry.fatCount > 1;
}

}  // namespace

FATGeometry FATGeometry::FromBootSector(ConstByteSpan sector, uint32_t sectorSize,
                                        uint64_t volumeSectors) {
  RequireSound(sectorSize >= sizeof(fat::BootSector32));
  const auto boot = ByteView(sector).Read<fat::BootSector32>(0);
  const fat::BiosParameters& bios = boot.bios;
  RequireSound(boot.signature == fat::kBootSignature);
  RequireSound(bios.jump[0] == fat::kNearJump || bios.jump[0] == fat::kShortJump);
  // has_single_bit also rejects zero, which PlaceDataArea could not divide by.
  RequireSound(bios.bytesPerSector == sectorSize && std::has_single_bit(bios.sectorsPerCluster));
  RequireSound(bios.reservedSectors != 0 && bios.fatCount >= 1 && bios.fatCount <= kMaxFatCount);

  FATGeometry geometry;
  geometry.sectorSize = sectorSize;
  geometry.sectorsPerCluster = bios.sectorsPerCluster;
  geometry.reservedSectors = bios.reservedSectors;
  geometry.fatCount = bios.fatCount;
  if (bios.fatSectors16 == 0) {
    ReadFat32Layout(geometry, boot);
  } else {
    ReadFat12Or16Layout(geometry, bios);
  }
  // EndCluster is one past the last cluster, so this is the first sector behind the data area.
  RequireSound(geometry.ClusterSector(geometry.EndCluster()) <= volumeSectors);
  return geometry;
}
