/*
 * Mounts an XFS volume from its superblock and gives the rest of the driver checked block
 * addresses. The constructor reads the start of the volume, refuses unsupported features,
 * cross-checks the geometry and only then copies it into the driver's fields. On version 5 the
 * checksum comes last, since it needs the stored sector size. Later calls turn group-relative
 * block numbers into linear ones and confirm that a version 5 block belongs to the expected inode
 * and place.
 */
#include <algorithm>
#include <cstddef>

#include "common/checksum.h"
#include "common/text.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/xfs/xfs_dir.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "file/filesys/xfs/xfs_layout.h"

namespace xfs {

namespace {

constexpr uint32_t kMagic = 0x58465342;  // "XFSB"
constexpr uint32_t kMaxDirectoryBlockBytes = 65536;

bool InRange(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

uint32_t VersionOf(const SuperBlock& super) {
  return super.versionWord & kVersionMask;
}

// Yields 0 unless the version word marks the field as valid, so leftover bytes there are not taken
// for features.
uint32_t Features2Of(const SuperBlock& super) {
  return (super.versionWord & kMoreFeatures) != 0 ? super.features2.Value() : 0;
}

// Version 4 yields 0, so callers can test these bits without looking at the version first.
uint32_t IncompatOf(const SuperBlock& super) {
  return VersionOf(super) == 5 ? super.incompatFeatures.Value() : 0;
}

// Refuses the versions and features that the driver does not read.
void CheckFeatures(const SuperBlock& super) {
  Check(super.magic == kMagic);
  const uint32_t version = VersionOf(super);
  Check(version == 4 || version == 5);
  if (version == 4) {
    Check((super.versionWord & kDirectoriesV2) != 0 && (super.versionWord & kShared) == 0);
    Check((Features2Of(super) & ~kKnownFeatures2) == 0);
  } else {
    Check((IncompatOf(super) & ~kKnownIncompat) == 0);
  }
}

// The sizes and counts must agree with each other, whatever the device.
void CheckGeometry(const SuperBlock& super) {
  const uint32_t blockLog = super.blockLog;
  const uint32_t sectorLog = super.sectorLog;
  const uint32_t inodeLog = super.inodeLog;
  const uint32_t perBlockLog = super.inodesPerBlockLog;
  const uint32_t directoryLog = super.directoryBlockLog;
  const uint32_t blockSize = super.blockSize;
  const uint32_t inodeSize = super.inodeSize;
  const uint32_t agBlocks = super.agBlocks;
  const uint32_t agCount = super.agCount;
  const uint64_t dataBlocks = super.dataBlocks;
  // The range test comes first, so the shift only ever sees 9 to 15, which means sectors of 512 to
  // 32768 bytes.
  Check(InRange(sectorLog, 9, 15) && super.sectorSize == 1u << sectorLog);
  Check(InRange(blockLog, 9, 16) && blockSize == 1u << blockLog);
  Check(sectorLog <= blockLog);
  // A directory block is at most 64 KiB, and the AG part of block numbers a shift below 32.
  Check(directoryLog <= 16 && (uint64_t{blockSize} << directoryLog) <= kMaxDirectoryBlockBytes);
  Check(super.agBlocksLog <= 31);
  Check(InRange(inodeLog, 8, 11) && inodeSize == 1u << inodeLog && inodeLog <= blockLog);
  // The inode log was held to the block log above, so the difference cannot wrap. Blocks of 4096
  // bytes with inodes of 512 give 12 - 9 = 3, or 8 inodes per block.
  Check(perBlockLog == blockLog - inodeLog && super.inodesPerBlock == 1u << perBlockLog);
  Check(super.logStripeUnit <= 0x40000);
  const uint32_t realtimeExtentBytes = super.realtimeExtentBlocks * blockSize;
  Check(InRange(realtimeExtentBytes, 4096, 0x40000000));
  Check(super.maxInodePercent <= 100);
  Check(agCount != 0);
  Check(dataBlocks <= uint64_t{agCount} * agBlocks);
  // The last group may be short but needs at least 64 blocks: 4 groups of 1000 allow 3064 to 4000
  // data blocks. Zero groups were refused above, so `agCount - 1` does not wrap.
  Check(dataBlocks >= uint64_t{agCount - 1} * agBlocks + 64);
  Check(super.sharedVersion == 0);
  if ((IncompatOf(super) & kIncompatSparseInodes) != 0) {
    // The alignment must span 64 inodes: at 512 bytes each and 4096-byte blocks, 32768 >> 12 = 8
    // blocks.
    Check(super.inodeAlignment == (inodeSize * 64) >> blockLog);
  }
}

}  // namespace

Ref<FileSystemMountHandler> CreateXFSDriver(const MountParameters& parameters) {
  if (!parameters.filter.IsEmpty()) {
    return nullptr;
  }
  return TryCreateDriver<XFSDriver>(parameters);
}

// Chains the sum over the bytes before the field, four zeros and the bytes after it, so the buffer
// is not modified. For a 512-byte superblock sector that is 0 to 223, the zeros, then 228 to 511.
// A field that does not fit gives false.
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
  Check(SectorSize() >= sizeof(SuperBlock));
  Buffer own;
  ConstByteSpan first = parameters.firstSector;
  if (first.size() < sizeof(SuperBlock)) {
    own = GetBuffer(0, 1);
    first = own.Data();
  }
  const auto super = ByteView(first).Read<SuperBlock>();
  CheckFeatures(super);
  CheckGeometry(super);
  Check(super.blockSize >= SectorSize());
  // Dividing the device's sectors avoids an overflow from multiplying the stored count. The check
  // above keeps the divisor from being zero.
  Check(super.dataBlocks <= SectorCount() / (super.blockSize / SectorSize()));
  TakeGeometry(super);

  if (version5_) {
    const uint32_t sectorSize = super.sectorSize;
    // The stored sector can be larger than the bytes at hand, such as 4096 on a device of 512. A
    // whole block is enough, because the sector log may not exceed the block log.
    if (sectorSize > first.size()) {
      own = {};
      DiscardBuffer(0);
      own = GetBuffer(0, sectorsPerBlock_);
      first = own.Data();
    }
    Check(VerifyChecksum(first.first(sectorSize), offsetof(SuperBlock, crc)));
  }
  // A buffer of sector 0 that is not a whole block long is released first and then discarded.
  if (own && own.SectorCount() != sectorsPerBlock_) {
    own = {};
    DiscardBuffer(0);
  }
}

// Needs a superblock that passed both checks: `blockLog - 9u`, for one, would wrap for a log below
// 9.
void XFSDriver::TakeGeometry(const SuperBlock& super) {
  const uint32_t incompat = IncompatOf(super);
  blockSize_ = super.blockSize;
  sectorsPerBlock_ = blockSize_ / SectorSize();
  rootInode_ = super.rootInode;
  agCount_ = super.agCount;
  agBlocks_ = super.agBlocks;
  dataBlocks_ = super.dataBlocks;
  freeBlocks_ = super.freeBlocks;
  // Turns blocks into 512-byte units: 4096-byte blocks have log 12, so the shift is 3.
  blockShift_ = super.blockLog - 9u;
  agBlocksLog_ = super.agBlocksLog;
  inodesPerBlockLog_ = super.inodesPerBlockLog;
  inodeSize_ = super.inodeSize;
  directoryBlocks_ = 1u << super.directoryBlockLog;
  hasFileType_ =
      (Features2Of(super) & kFeature2FileType) != 0 || (incompat & kIncompatFileType) != 0;
  version5_ = VersionOf(super) == 5;
  metadataUuid_ = (incompat & kIncompatMetadataUuid) != 0 ? super.metadataUuid : super.uuid;
  // A label of the full 12 bytes has no terminator, hence the explicit size.
  label_ = Utf8ToUtf16(UpToNul(std::string_view(super.label.data(), super.label.size())));
}

XFSDriver::~XFSDriver() {
  ClearDirectoryCache();
}

// The free count is the one the superblock held at mount; it is not updated here.
DriveSpace XFSDriver::GetDriveSize() {
  return {.totalBytes = dataBlocks_ * blockSize_,
          .freeBytes = freeBlocks_ * blockSize_,
          .availableBytes = 0,
          .allocationUnit = blockSize_};
}

std::unique_ptr<FileSystemDriver::DirectoryObject> XFSDriver::OpenDir(uint64_t id) {
  return std::make_unique<Directory>(*this, id);
}

// The high bits of a block number select the group and the low `agBlocksLog_` bits the block in
// it. Groups need not fill that power of two: with a log of 10 and 1000 blocks per group, 2053 is
// group 2, block 5, and so linear block 2005.
uint64_t XFSDriver::LinearBlock(uint64_t block, uint64_t count) const {
  Check(block != 0);
  const uint64_t group = block >> agBlocksLog_;
  Check(group < agCount_);
  const uint64_t within = block & ((uint64_t{1} << agBlocksLog_) - 1);
  // Testing `count` first keeps the subtraction from wrapping. The run has to end within its
  // group.
  Check(count <= agBlocks_ && within <= agBlocks_ - count);
  const uint64_t linear = uint64_t{agBlocks_} * group + within;
  // The last group can be shorter than `agBlocks_`, so the volume's end needs its own test.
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

// The offsets are parameters because the version 5 headers place these fields differently. Magic
// and checksum are left to the caller. An intact block fails here if it was written for another
// volume, inode or address.
void XFSDriver::CheckBlockHeader(ByteView block, uint64_t volumeBlock, uint64_t uuidOffset,
                                 uint64_t ownerOffset, uint64_t addressOffset, uint64_t owner,
                                 const Common::ErrorSite& site) const {
  Check(std::ranges::equal(block.Sub(uuidOffset, 16).Span(), metadataUuid_), site);
  Check(Be64(block, ownerOffset) == owner, site);
  Check(Be64(block, addressOffset) == DiskAddress(volumeBlock), site);
}

void XFSDriver::CheckRemoteBlock(ByteView block, uint32_t magic, uint64_t volumeBlock,
                                 uint64_t offset, uint64_t bytes, uint64_t owner) const {
  const auto header = block.Read<RemoteBlockHeader>();
  Check(header.magic == magic);
  Check(VerifyChecksum(block.Span(), offsetof(RemoteBlockHeader, crc)));
  CheckBlockHeader(block, volumeBlock, offsetof(RemoteBlockHeader, uuid),
                   offsetof(RemoteBlockHeader, owner), offsetof(RemoteBlockHeader, diskAddress),
                   owner);
  // Catches blocks of the right inode that are out of order or hold another length than the value
  // calls for.
  Check(header.offset == offset && header.bytes == bytes);
}

}  // namespace xfs
