#include <algorithm>

#include "common/checksum.h"
#include "common/text.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/xfs/xfs_dir.h"
#include "file/filesys/xfs/xfs_driver.h"

namespace xfs {

namespace {

constexpr uint32_t kMagic = 0x58465342;  // "XFSB"
constexpr uint32_t kSuperBlockBytes = 264;
constexpr uint16_t kMoreFeatures = 0x8000;
constexpr uint16_t kDirectoriesV2 = 0x2000;
constexpr uint16_t kShared = 0x0200;
constexpr uint32_t kKnownFeatures2 = 0x28A;
constexpr uint32_t kFeature2FileType = 0x0200;
constexpr uint32_t kIncompatFileType = 1;
constexpr uint32_t kIncompatSparseInodes = 2;
constexpr uint32_t kIncompatMetadataUuid = 4;
constexpr uint32_t kKnownIncompat = 7;
constexpr uint32_t kMaxDirectoryBlockBytes = 65536;

bool InRange(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

}  // namespace

Ref<FileSystemMountHandler> CreateXFSDriver(const MountParameters& parameters) {
  if (!parameters.filter.IsEmpty()) {
    return nullptr;
  }
  return TryCreateDriver<XFSDriver>(parameters);
}

bool VerifyChecksum(ConstByteSpan bytes, uint64_t offset) {
  if (offset + 4 > bytes.size()) {
    return false;
  }
  const uint8_t zeros[4] = {};
  uint32_t crc = Crc32c(bytes.first(offset));
  crc = Crc32c(zeros, crc);
  crc = Crc32c(bytes.subspan(offset + 4), crc);
  return crc == ByteView(bytes).Read<le32>(offset);
}

XFSDriver::XFSDriver(const MountParameters& parameters) : FileSystemDriverPosix(parameters) {
  Check(SectorSize() >= kSuperBlockBytes);
  Buffer own;
  ConstByteSpan first = parameters.firstSector;
  if (first.size() < kSuperBlockBytes) {
    own = GetBuffer(0, 1);
    first = own.Data();
  }
  const ByteView super(first);
  Check(Be32(super, 0) == kMagic);
  const uint16_t versionWord = Be16(super, 100);
  const uint32_t version = versionWord & 15;
  Check(version == 4 || version == 5);
  const uint32_t features2 = (versionWord & kMoreFeatures) != 0 ? Be32(super, 200) : 0;
  uint32_t incompat = 0;
  if (version == 4) {
    Check((versionWord & kDirectoriesV2) != 0 && (versionWord & kShared) == 0);
    Check((features2 & ~kKnownFeatures2) == 0);
  } else {
    incompat = Be32(super, 216);
    Check((incompat & ~kKnownIncompat) == 0);
  }

  const uint32_t blockSize = Be32(super, 4);
  const uint32_t sectorSize = Be16(super, 102);
  const uint32_t inodeSize = Be16(super, 104);
  const uint32_t inodesPerBlock = Be16(super, 106);
  const uint32_t blockLog = super.Read<uint8_t>(120);
  const uint32_t sectorLog = super.Read<uint8_t>(121);
  const uint32_t inodeLog = super.Read<uint8_t>(122);
  const uint32_t perBlockLog = super.Read<uint8_t>(123);
  const uint32_t agLog = super.Read<uint8_t>(124);
  const uint32_t directoryLog = super.Read<uint8_t>(192);
  const uint32_t agBlocks = Be32(super, 84);
  const uint32_t agCount = Be32(super, 88);
  const uint64_t dataBlocks = Be64(super, 8);
  Check(InRange(sectorLog, 9, 15) && sectorSize == 1u << sectorLog);
  Check(InRange(blockLog, 9, 16) && blockSize == 1u << blockLog);
  Check(sectorLog <= blockLog);
  // A directory block is at most 64 KiB, and the AG part of block numbers a shift below 32.
  Check(directoryLog <= 16 && (uint64_t{blockSize} << directoryLog) <= kMaxDirectoryBlockBytes);
  Check(agLog <= 31);
  Check(InRange(inodeLog, 8, 11) && inodeSize == 1u << inodeLog && inodeLog <= blockLog);
  Check(perBlockLog == blockLog - inodeLog && inodesPerBlock == 1u << perBlockLog);
  Check(Be32(super, 196) <= 0x40000);
  const uint32_t realtimeExtentBytes = Be32(super, 80) * blockSize;
  Check(InRange(realtimeExtentBytes, 4096, 0x40000000));
  Check(super.Read<uint8_t>(127) <= 100);
  Check(agCount != 0);
  Check(dataBlocks <= uint64_t{agCount} * agBlocks);
  Check(dataBlocks >= uint64_t{agCount - 1} * agBlocks + 64);
  Check(super.Read<uint8_t>(179) == 0);
  if ((incompat & kIncompatSparseInodes) != 0) {
    Check(Be32(super, 180) == (inodeSize * 64) >> blockLog);
  }
  Check(blockSize >= SectorSize());
  Check(dataBlocks <= SectorCount() / (blockSize / SectorSize()));

  sectorsPerBlock_ = blockSize / SectorSize();
  rootInode_ = Be64(super, 56);
  agCount_ = agCount;
  agBlocks_ = agBlocks;
  dataBlocks_ = dataBlocks;
  freeBlocks_ = Be64(super, 144);
  blockShift_ = blockLog - 9;
  agBlocksLog_ = agLog;
  inodesPerBlockLog_ = perBlockLog;
  inodeSize_ = inodeSize;
  directoryBlocks_ = 1u << directoryLog;
  blockSize_ = blockSize;
  hasFileType_ = (features2 & kFeature2FileType) != 0 || (incompat & kIncompatFileType) != 0;
  version5_ = version == 5;
  const uint64_t uuidOffset = (incompat & kIncompatMetadataUuid) != 0 ? 248 : 32;
  CopyBytes(metadataUuid_, super.Sub(uuidOffset, 16).Span());
  label_ = Utf8ToUtf16(UpToNul(AsText(super.Sub(108, 12).Span())));

  if (version5_) {
    if (sectorSize > first.size()) {
      own = {};
      DiscardBuffer(0);
      own = GetBuffer(0, sectorsPerBlock_);
      first = own.Data();
    }
    Check(VerifyChecksum(first.first(sectorSize), 224));
  }
  if (own && own.SectorCount() != sectorsPerBlock_) {
    own = {};
    DiscardBuffer(0);
  }
}

XFSDriver::~XFSDriver() {
  ClearDirectoryCache();
}

DriveSpace XFSDriver::GetDriveSize() {
  return {.totalBytes = dataBlocks_ * blockSize_,
          .freeBytes = freeBlocks_ * blockSize_,
          .availableBytes = 0,
          .allocationUnit = blockSize_};
}

std::unique_ptr<FileSystemDriver::DirectoryObject> XFSDriver::OpenDir(uint64_t id) {
  return std::make_unique<Directory>(*this, id);
}

uint64_t XFSDriver::LinearBlock(uint64_t block, uint64_t count) const {
  Check(block != 0);
  const uint64_t group = block >> agBlocksLog_;
  Check(group < agCount_);
  const uint64_t within = block & ((uint64_t{1} << agBlocksLog_) - 1);
  Check(count <= agBlocks_ && within <= agBlocks_ - count);
  const uint64_t linear = uint64_t{agBlocks_} * group + within;
  Check(linear + count <= dataBlocks_);
  return linear;
}

FileSystemDriver::Buffer XFSDriver::ReadBlock(uint64_t block) {
  return GetBuffer(BlockToSector(block), sectorsPerBlock_);
}

void XFSDriver::ReadBlocks(ByteSpan destination, uint64_t block) {
  const uint64_t count = destination.size() / blockSize_;
  ReadNoCache(destination, BlockToSector(block, count), sectorsPerBlock_, 0);
}

void XFSDriver::CheckBlockHeader(ByteView block, uint64_t volumeBlock, uint64_t uuidOffset,
                                 uint64_t ownerOffset, uint64_t addressOffset, uint64_t owner,
                                 const Common::ErrorSite& site) const {
  Check(std::ranges::equal(block.Sub(uuidOffset, 16).Span(), metadataUuid_), site);
  Check(Be64(block, ownerOffset) == owner, site);
  Check(Be64(block, addressOffset) == DiskAddress(volumeBlock), site);
}

}  // namespace xfs
