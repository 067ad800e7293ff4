/*
 * Builds the volume in one zeroed buffer: the boot sector, the first two FAT entries, then for
 * each file its cluster chain, its directory entry and its data. The constants here and in the
 * header must agree with the fields of the boot sector, as all offsets are computed from them.
 */
#include "support/fat/made_volume.h"

#include "common/byte_view.h"
#include "formats/fat/allocation_table.h"
#include "formats/fat/boot_sector.h"
#include "formats/fat/directory_entry.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectors = kMadeFatSectors;
// The boot sector, then one sector each of FAT and root, then the data. A second FAT would not be
// stored, but written anew by a restore.
constexpr uint32_t kFatSector = 1;
constexpr uint32_t kRootSector = 2;
constexpr uint32_t kFirstDataSector = kMadeFatDataSector;
constexpr uint32_t kFileClusters = 5;
// 2460 bytes: the last cluster of each file keeps 100 bytes of zeros behind the data.
constexpr uint32_t kFileBytes = kFileClusters * kSectorBytes - 100;
static_assert(kMadeFatUsedSectors == kFirstDataSector + 4 * kFileClusters);

// The 1st of January of the year, as a directory entry stores a date.
uint16_t DateOf(uint32_t year) {
  // Year since 1980 from bit 9, month from bit 5, day from bit 0: 2010 gives 30 << 9 | 33, or
  // 0x3C21.
  return static_cast<uint16_t>((year - 1980) << 9 | 1 << 5 | 1);
}

// FAT12 packs two entries of 12 bits into three bytes.
void SetNext(MutableByteView fat, uint32_t cluster, uint32_t next) {
  // Clusters 2 and 3 share bytes 3 to 5. Cluster 2 takes the low 12 bits of the word at 3, cluster
  // 3 the high 12 bits of the word at 4; the mask keeps the neighbour's four bits. `next` must fit
  // into 12 bits.
  const size_t at = cluster * 3 / 2;
  const uint16_t word = ByteView(fat.Span()).Read<le16>(at).Value();
  fat.Write(at, le16(static_cast<uint16_t>(cluster % 2 == 0 ? (word & 0xF000) | next
                                                            : (word & 0x000F) | next << 4)));
}

}  // namespace

Bytes MadeFatVolume(uint32_t state) {
  Bytes volume(kSectors * kSectorBytes);
  fat::BootSector16 boot{};
  boot.bios = {.jump = {fat::kShortJump, 0x3C, 0x90},
               .oemName = {'F', 'U', 'Z', 'Z', 'D', 'I', 'S', 'K'},
               .bytesPerSector = le16(kSectorBytes),
               .sectorsPerCluster = 1,
               .reservedSectors = le16(1),
               .fatCount = 1,
               .rootEntries = le16(16),
               .totalSectors16 = le16(kSectors),
               .media = 0xF8,
               .fatSectors16 = le16(1),
               .sectorsPerTrack = le16(32),
               .heads = le16(2)};
  boot.identity = {.driveNumber = 0x80,
                   .signature = fat::VolumeIdentity::kSignature,
                   .serialNumber = le32(0x1234ABCD),
                   .label = {'F', 'U', 'Z', 'Z', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                   .typeName = {'F', 'A', 'T', '1', '2', ' ', ' ', ' '}};
  boot.signature = le16(fat::kBootSignature);
  MutableByteView(volume).Write(0, boot);

  const MutableByteView fat(ByteSpan(volume).subspan(kFatSector * kSectorBytes, kSectorBytes));
  // Entries 0 and 1 stand for no cluster. The low byte of entry 0 repeats the media byte of the
  // boot sector.
  SetNext(fat, 0, 0xFF8);
  SetNext(fat, 1, 0xFFF);
  const MutableByteView root(ByteSpan(volume).subspan(kRootSector * kSectorBytes, kSectorBytes));
  for (uint32_t file = 0; file < 4; ++file) {
    // The files start at clusters 2, 7, 12 and 17; the first chain runs 2, 3, 4, 5, 6 and ends
    // with 0xFFF.
    const uint32_t first = fat::kFirstCluster + file * kFileClusters;
    for (uint32_t cluster = first; cluster < first + kFileClusters; ++cluster) {
      SetNext(fat, cluster, cluster + 1 < first + kFileClusters ? cluster + 1 : 0xFFF);
    }
    const bool changes = file == 1;
    fat::DirectoryEntry entry{};
    entry.name.fill(' ');
    entry.name[0] = static_cast<uint8_t>('A' + file);
    entry.attributes = fat::attribute::kArchive;
    // `B` stays older than `D` only for states below 10.
    entry.writeDate = le16(DateOf(file == 3 ? 2010 : changes ? 2000 + state : 2000));
    entry.firstClusterLow = le16(static_cast<uint16_t>(first));
    entry.size = le32(kFileBytes);
    root.Write(file * sizeof(entry), entry);
    const ByteSpan data = ByteSpan(volume).subspan(
        (kFirstDataSector + first - fat::kFirstCluster) * kSectorBytes, kFileBytes);
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<uint8_t>(i * (file + 3) + (changes ? state * 17 : 0));
    }
  }
  return volume;
}
