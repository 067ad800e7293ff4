/*
 * Loads, checks, changes and writes a volume header. ReadStoredPrimaryHeader goes straight to the
 * driver, since a VolumeIo cannot be made before the block size is known. The constructor then
 * reads its header through that VolumeIo and refuses it unless identity, size and the five special
 * forks are plausible. The marking methods change the copy in memory, and Write sends it out.
 */
#include "file/filesys/hfsplus/volume_header.h"

#include "common/byte_view.h"
#include "common/file_error.h"
#include "file/filesys/hfsplus/hfs_time.h"

namespace hfsplus {
namespace {

constexpr uint32_t kLastMountedVersion = FourCharCode("QUOR");

void CheckIdentity(const VolumeHeader& header, uint32_t sectorSize) {
  const bool known = (header.signature == kHfsPlusSignature && header.version == kHfsPlusVersion) ||
                     (header.signature == kHfsxSignature && header.version == kHfsxVersion);
  // On sectors of 4096 bytes, blocks of 512 are refused, as 512 % 4096 is not 0. Later divisions
  // of the block size by the sector size are therefore exact.
  if (!known || !IsPowerOfTwo(header.blockSize) || header.blockSize % sectorSize != 0) {
    throw MakeError(FileError::Corrupted);
  }
}

bool IsForkValid(const ForkData& fork, uint32_t fileId, uint32_t volumeBlocks) {
  if (fork.logicalSize == 0) {
    return fileId == kAttributesFileId || fileId == kStartupFileId;
  }
  uint64_t blocks = 0;
  for (const ExtentDescriptor& extent : fork.extents) {
    if (extent.blockCount == 0) {
      // An empty extent ends the list, so nothing can continue elsewhere and the sum must be
      // exact: counts of 5, 3 and 0 fit a total of 8 blocks but not 9.
      return blocks == fork.totalBlocks;
    }
    if (extent.startBlock == 0 || !RangeFits(extent.startBlock, extent.blockCount, volumeBlocks)) {
      return false;
    }
    blocks += extent.blockCount;
  }
  // Any other file may continue in the extents overflow file.
  return blocks == fork.totalBlocks || fileId != kExtentsFileId;
}

uint64_t HeaderOffset(const VolumeIo& io, HFSPlusVolumeHeader::Which which) {
  if (io.SectorSize() > kVolumeHeaderDistance) {
    throw MakeError(FileError::Read);
  }
  return which == HFSPlusVolumeHeader::Which::Primary
             ? kVolumeHeaderDistance
             : io.SectorCount() * io.SectorSize() - kVolumeHeaderDistance;
}

}  // namespace

VolumeHeader ReadStoredPrimaryHeader(FileSystemDriver& driver) {
  AlignedBuffer start(AlignUp(kVolumeHeaderDistance + sizeof(VolumeHeader), driver.SectorSize()));
  driver.ReadNoCacheAligned(start, 0);
  const auto header = ByteView(start.Span()).Read<VolumeHeader>(kVolumeHeaderDistance);
  CheckIdentity(header, driver.SectorSize());
  return header;
}

HFSPlusVolumeHeader::HFSPlusVolumeHeader(VolumeIo& io, Which which)
    : io_(io), offset_(HeaderOffset(io, which)), fields_(io.Read<VolumeHeader>(offset_)) {
  CheckIdentity(fields_, io.SectorSize());
  const uint32_t blocks = fields_.totalBlocks;
  // The VolumeIo already works with the stored primary header's block size, so a primary header
  // that reads differently through it cannot be used. For the size check, 1000 blocks of 4096
  // bytes on 512-byte sectors need 8 * 1000 sectors.
  if ((which == Which::Primary && fields_.blockSize != io.BlockSize()) ||
      uint64_t{fields_.blockSize} / io.SectorSize() * blocks > io.SectorCount() ||
      !IsForkValid(fields_.allocationFile, kAllocationFileId, blocks) ||
      !IsForkValid(fields_.extentsFile, kExtentsFileId, blocks) ||
      !IsForkValid(fields_.catalogFile, kCatalogFileId, blocks) ||
      !IsForkValid(fields_.attributesFile, kAttributesFileId, blocks) ||
      !IsForkValid(fields_.startupFile, kStartupFileId, blocks)) {
    throw MakeError(FileError::Corrupted);
  }
}

bool HFSPlusVolumeHeader::ForbidsWriting() const {
  // The in-use mark forbids writing only while the unmounted mark is clear. Both can be set
  // together, because MarkMounted leaves the unmounted mark alone when one of the finderInfo words
  // it tests is not zero.
  return (fields_.attributes & (kVolumeHardwareLock | kVolumeSoftwareLock)) != 0 ||
         (fields_.attributes & (kVolumeUnmounted | kVolumeInUse)) == kVolumeInUse;
}

void HFSPlusVolumeHeader::MarkMounted() {
  // These words name the system folders of a volume that can be booted.
  const auto& finderInfo = fields_.finderInfo;
  if (finderInfo[0] == 0 && finderInfo[1] == 0 && finderInfo[5] == 0) {
    fields_.attributes &= ~kVolumeUnmounted;
  }
  fields_.attributes |= kVolumeInUse;
  fields_.lastMountedVersion = kLastMountedVersion;
  fields_.writeCount += 1;
  SetModifyDateNow();
}

void HFSPlusVolumeHeader::MarkUnmounted() {
  fields_.attributes &= ~kVolumeInUse;
  fields_.attributes |= kVolumeUnmounted;
}

void HFSPlusVolumeHeader::SetModifyDateNow() {
  // The only date that this driver stores in local time.
  fields_.modifyDate = MsToHFSTime(GetCurrentTimeMs() - GetTimeZoneBiasMs());
}

void HFSPlusVolumeHeader::CopyVolumeInfo(const HFSPlusVolumeHeader& other) {
  const VolumeHeader& from = other.fields_;
  fields_.modifyDate = from.modifyDate;
  fields_.fileCount = from.fileCount;
  fields_.folderCount = from.folderCount;
  fields_.freeBlocks = from.freeBlocks;
  fields_.nextAllocation = from.nextAllocation;
  fields_.nextCatalogID = from.nextCatalogID;
  fields_.writeCount = from.writeCount;
  fields_.encodingsBitmap = from.encodingsBitmap;
  fields_.finderInfo = from.finderInfo;
  // The forks are copied whole, so the alternate header follows special files whose extents have
  // grown or moved.
  fields_.allocationFile = from.allocationFile;
  fields_.extentsFile = from.extentsFile;
  fields_.catalogFile = from.catalogFile;
  fields_.attributesFile = from.attributesFile;
  fields_.startupFile = from.startupFile;
}

void HFSPlusVolumeHeader::Write() {
  io_.Write(offset_, AsBytes(fields_));
  // Sends out everything written so far, not just this header. Unmount relies on it to get the
  // alternate header out before the primary.
  io_.WriteBack();
}

}  // namespace hfsplus
