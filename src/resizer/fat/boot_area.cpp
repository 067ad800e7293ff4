#include "resizer/fat/boot_area.h"

#include <algorithm>
#include <string>

#include "formats/fat/names.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint8_t kFixedMedia = 0xF8;
constexpr uint8_t kFirstHardDisk = 0x80;
constexpr uint8_t kDirtyFlag = 0x01;

constexpr uint32_t kFsInfoSector = 1;
constexpr uint32_t kContinuationSector = 2;
constexpr uint32_t kBackupSector = 6;  // Of the boot sector; the next two follow it.
constexpr uint32_t kThirdStageSector = 12;

constexpr std::string_view kDosFiles = "IO      SYSMSDOS   SYS";
constexpr std::string_view kNtLoaderFile = "NTLDR      ";
constexpr std::string_view kBootManagerFile = "BOOTMGR    ";

void Require(bool condition, const Common::ErrorSite& site = {}) {
  if (!condition) {
    throw InvalidFileSystem(site);
  }
}

BootCodeKind DetectBootCode(ConstByteSpan code) {
  const auto names = [&](std::string_view file) { return AsText(code).find(file) != file.npos; };
  if (names(kDosFiles)) {
    return BootCodeKind::Dos;
  }
  if (names(kNtLoaderFile)) {
    return BootCodeKind::NtLoader;
  }
  return names(kBootManagerFile) ? BootCodeKind::BootManager : BootCodeKind::Unknown;
}

void CountClusters(FatBootInfo& info) {
  FatLayout& layout = info.layout;
  Require(layout.fatSectors != 0 && layout.GetFirstDataSector() < info.declaredSectors);
  layout.clusterCount = static_cast<uint32_t>((info.declaredSectors - layout.GetFirstDataSector()) /
                                              layout.sectorsPerCluster);
  Require(layout.clusterCount != 0 && layout.clusterCount <= layout.MaxClusters());

  if (layout.GetFATSectors(layout.clusterCount) > layout.fatSectors) {
    const uint32_t bits = layout.EntryBits();
    const uint64_t entries = uint64_t{layout.fatSectors} * layout.sectorSize * 8 / bits;
    layout.clusterCount = static_cast<uint32_t>(entries - fat::kFirstCluster);
    Require(layout.EntryBits() == bits);
    info.truncatedFat = true;
  }
}

void ParseFat16(const fat::BootSector16& boot, FatBootInfo& info) {
  FatLayout& layout = info.layout;
  const fat::BiosParameters& bios = boot.bios;
  info.declaredSectors =
      bios.totalSectors16 != 0 ? bios.totalSectors16.Value() : bios.totalSectors32.Value();
  Require(bios.rootEntries != 0 && bios.rootEntries % layout.EntriesPerSector() == 0);
  layout.rootSectors = layout.SectorsForEntries(bios.rootEntries);
  layout.fatSectors = bios.fatSectors16;
  CountClusters(info);
  info.serialNumber = boot.identity.serialNumber;
  info.codeKind = DetectBootCode(boot.code);
}

void ParseFat32(const fat::BootSector32& boot, FatBootInfo& info) {
  FatLayout& layout = info.layout;
  const fat::BiosParameters& bios = boot.bios;
  info.declaredSectors =
      bios.totalSectors32 != 0 ? bios.totalSectors32.Value() : bios.totalSectors16.Value();
  Require(bios.fatSectors16 == 0);
  layout.fatSectors = boot.fat32.fatSectors;
  CountClusters(info);
  layout.rootCluster = boot.fat32.rootCluster - fat::kFirstCluster;
  layout.activeFat = boot.fat32.extendedFlags & fat::Fat32Parameters::kActiveFatMask;
  layout.mirrored = (boot.fat32.extendedFlags & fat::Fat32Parameters::kNoMirroring) == 0;
  Require(layout.rootCluster < layout.clusterCount && layout.activeFat < layout.fatCount);
  if (boot.fat32.version != 0) {
    throw ErrorInSuperblock(ResizerError::UnsupportedFileSystemVersion);
  }
  info.serialNumber = boot.identity.serialNumber;
  info.codeKind = DetectBootCode(boot.code);
}

// Real-mode code that prints the text behind it and halts. It lies where FAT32 has its code, which
// suits the shorter parameter block of FAT16 as well.
constexpr uint32_t kLoadAddress = 0x7C00;
constexpr uint32_t kCodeOffset = offsetof(fat::BootSector32, code);
constexpr uint32_t kCodeBytes = 32;
constexpr uint32_t kTextAddress = kLoadAddress + kCodeOffset + kCodeBytes;
constexpr uint8_t kPrintAndHalt[] = {
    0xFA,  // cli
    0x31,
    0xC0,  // xor ax, ax
    0x8E,
    0xD8,  // mov ds, ax
    0x8E,
    0xD0,  // mov ss, ax
    0xBC,
    kLoadAddress & 0xFF,
    kLoadAddress >> 8,  // mov sp, kLoadAddress
    0xFB,               // sti
    0xFC,               // cld
    0xBE,
    kTextAddress & 0xFF,
    kTextAddress >> 8,  // mov si, kTextAddress
    0xAC,               // next: lodsb
    0x84,
    0xC0,  // test al, al
    0x74,
    0x09,  // jz halt
    0xB4,
    0x0E,  // mov ah, 0x0E
    0xBB,
    0x07,
    0x00,  // mov bx, 7
    0xCD,
    0x10,  // int 0x10
    0xEB,
    0xF2,  // jmp next
    0xF4,  // halt: hlt
    0xEB,
    0xFD,  // jmp halt
};
static_assert(sizeof(kPrintAndHalt) == kCodeBytes);
constexpr uint32_t kHaltBytes = 3;
constexpr uint8_t kNop = 0x90;

struct BootImage {
  std::string_view oemName;
  std::string files;
};

BootImage ImageOf(BootCodeKind kind, bool isFat32) {
  switch (kind) {
    case BootCodeKind::Dos:
      return {"MSWIN4.1", std::string(kDosFiles) + (isFat32 ? "WINBOOT SYS" : "")};
    case BootCodeKind::NtLoader:
      return {"MSWIN4.1", std::string(kNtLoaderFile)};
    case BootCodeKind::BootManager:
      return {"MSDOS5.0", std::string(kBootManagerFile)};
    case BootCodeKind::Unknown:
      break;
  }
  return {"KELDRUM0", "KELDRUM SYS"};
}

void PutBootImage(MutableByteView sector, const BootImage& image) {
  auto& boot = sector.At<fat::BootSector32>();
  boot.bios.jump = {fat::kShortJump, kCodeOffset - 2, kNop};
  std::ranges::copy(image.oemName, boot.bios.oemName.begin());
  const auto text = std::ranges::copy(kPrintAndHalt, boot.code.begin()).out;
  std::ranges::copy("\r\nThis volume cannot start " + image.files + "\r\n", text);
  boot.signature = fat::kBootSignature;
}

void PutLaterStage(MutableByteView sector) {
  sector.WriteBytes(0, ConstByteSpan(kPrintAndHalt).last(kHaltBytes));
  sector.At<fat::BootSector32>().signature = fat::kBootSignature;
}

MutableByteView SectorOf(ByteSpan area, const FatLayout& layout, uint32_t sector) {
  return MutableByteView(area).Sub(sector * layout.sectorSize, layout.sectorSize);
}

void DescribeFat32(ByteSpan area, const FatLayout& layout, uint32_t freeClusters) {
  const auto has = [&](uint32_t sector) { return sector < layout.reservedSectors; };
  fat::Fat32Parameters& fat32 = MutableByteView(area).At<fat::BootSector32>().fat32;
  fat32.fatSectors = layout.fatSectors;
  fat32.extendedFlags = 0;
  fat32.version = 0;
  fat32.rootCluster = layout.rootCluster + fat::kFirstCluster;
  fat32.fsInfoSector = has(kFsInfoSector) ? kFsInfoSector : 0;
  fat32.backupBootSector = has(kBackupSector + kContinuationSector) ? kBackupSector : 0;

  if (has(kFsInfoSector)) {
    SectorOf(area, layout, kFsInfoSector)
        .Write(0, fat::FsInfoSector{.leadSignature = fat::FsInfoSector::kLeadSignature,
                                    .structureSignature = fat::FsInfoSector::kStructureSignature,
                                    .freeClusters = freeClusters,
                                    .signature = fat::kBootSignature});
  }
  for (uint32_t sector = 0; sector <= kFsInfoSector && has(kBackupSector + sector); ++sector) {
    SectorOf(area, layout, kBackupSector + sector)
        .WriteBytes(0, SectorOf(area, layout, sector).Span());
  }
}

}  // namespace

FatBootInfo ParseBootSector(ConstByteSpan sector, bool isFat32) {
  const auto& boot = ByteView(sector).At<fat::BootSector16>();
  const fat::BiosParameters& bios = boot.bios;
  FatBootInfo info{
      .layout = {.isFat32 = isFat32,
                 .sectorSize = bios.bytesPerSector != 0 ? bios.bytesPerSector.Value() : 512U,
                 .sectorsPerCluster = bios.sectorsPerCluster,
                 .reservedSectors = bios.reservedSectors,
                 .fatCount = bios.fatCount}};
  Require(bios.jump[0] == fat::kNearJump || bios.jump[0] == fat::kShortJump);
  Require(boot.signature == fat::kBootSignature && info.layout.sectorSize == sector.size());
  Require(FatLayout::IsValidClusterSize(bios.sectorsPerCluster) && bios.reservedSectors != 0);
  Require(bios.fatCount != 0 && bios.fatCount <= FatLayout::kMaxFatCount);
  if (isFat32) {
    ParseFat32(ByteView(sector).At<fat::BootSector32>(), info);
  } else {
    ParseFat16(boot, info);
  }
  return info;
}

AlignedBuffer MakeReservedArea(const FatLayout& layout, BootCodeKind kind) {
  AlignedBuffer area(size_t{layout.reservedSectors} * layout.sectorSize);
  PutBootImage(area.Span(), ImageOf(kind, layout.isFat32));
  for (const uint32_t sector :
       {kContinuationSector, kBackupSector + kContinuationSector, kThirdStageSector}) {
    if (layout.isFat32 && sector < layout.reservedSectors) {
      PutLaterStage(SectorOf(area.Span(), layout, sector));
    }
  }
  return area;
}

void DescribeVolume(ByteSpan reservedArea, const FatLayout& layout, const FatVolumeFacts& facts) {
  auto& boot = MutableByteView(reservedArea).At<fat::BootSector16>();
  const auto total = static_cast<uint32_t>(layout.TotalSectors());
  fat::BiosParameters& bios = boot.bios;
  bios.bytesPerSector = static_cast<uint16_t>(layout.sectorSize);
  bios.sectorsPerCluster = static_cast<uint8_t>(layout.sectorsPerCluster);
  bios.reservedSectors = static_cast<uint16_t>(layout.reservedSectors);
  bios.fatCount = static_cast<uint8_t>(layout.fatCount);
  bios.rootEntries = static_cast<uint16_t>(layout.rootSectors * layout.EntriesPerSector());
  bios.totalSectors16 = static_cast<uint16_t>(layout.isFat32 || total > UINT16_MAX ? 0 : total);
  bios.media = kFixedMedia;
  bios.fatSectors16 = static_cast<uint16_t>(layout.isFat32 ? 0 : layout.fatSectors);
  bios.totalSectors32 = total;
  SetGeometry(reservedArea, facts.geometryWord, facts.hiddenSectors);
  boot.signature = fat::kBootSignature;

  fat::VolumeIdentity& identity = IdentityOf(reservedArea, layout.isFat32);
  identity.driveNumber = kFirstHardDisk;
  identity.flags = facts.dirty ? kDirtyFlag : 0;
  identity.signature = fat::VolumeIdentity::kSignature;
  identity.serialNumber = facts.serialNumber;
  if (facts.label) {
    identity.label = fat::BootSectorLabel(*facts.label);
  }
  std::ranges::copy("FAT" + std::to_string(layout.EntryBits()) + "   ", identity.typeName.begin());

  if (layout.isFat32) {
    DescribeFat32(reservedArea, layout, facts.freeClusters);
  }
}

fat::VolumeIdentity& IdentityOf(ByteSpan bootSector, bool isFat32) {
  const MutableByteView view(bootSector);
  return isFat32 ? view.At<fat::BootSector32>().identity : view.At<fat::BootSector16>().identity;
}

void SetDirtyFlag(ByteSpan bootSector, bool isFat32) {
  IdentityOf(bootSector, isFat32).flags |= kDirtyFlag;
}

void SetGeometry(ByteSpan bootSector, uint32_t geometryWord, uint32_t hiddenSectors) {
  auto& bios = MutableByteView(bootSector).At<fat::BiosParameters>();
  bios.sectorsPerTrack = static_cast<uint16_t>(geometryWord);
  bios.heads = static_cast<uint16_t>(geometryWord >> 16);
  bios.hiddenSectors = hiddenSectors;
}

}  // namespace resizer
