#include "file/filesys/hfsplus/driver.h"

#include <new>

#include "common/arithmetic.h"
#include "file/filesys/hfsplus/directory_object.h"
#include "file/filesys/mount_handler.h"

namespace hfsplus {

HFSPlusDriver::HFSPlusDriver(const MountParameters& parameters)
    : FileSystemDriverPosix(parameters),
      metadata_(*this, {parameters.filter.bitmap, DivideRoundingUp(parameters.filter.bitCount, 8)}),
      opened_(metadata_) {}

HFSPlusDriver::~HFSPlusDriver() {
  ClearDirectoryCache();
  try {
    metadata_.FlushSpecialFiles();
    metadata_.volume.Unmount();
  } catch (const Common::Error&) {
    // Nobody is left to tell, but the volume stays marked as in use.
  } catch (const std::bad_alloc&) {
  }
}

void HFSPlusDriver::Flush() {
  // Open files first: their data precedes the records that point to it.
  FileSystemDriver::Flush();
  metadata_.FlushSpecialFiles();
  metadata_.volume.FlushHeader();
}

DriveSpace HFSPlusDriver::GetDriveSize() {
  const VolumeHeader& header = metadata_.volume.Header();
  const VolumeIo& io = metadata_.volume.Io();
  const uint64_t freeBytes = io.BlocksToBytes(header.freeBlocks);
  return {io.BlocksToBytes(header.totalBlocks), freeBytes, freeBytes, io.BlockSize()};
}

std::u16string HFSPlusDriver::GetVolumeLabel() {
  return metadata_.catalog.GetVolumeLabel().ConvertTo(HFSPlusString::Form::Raw);
}

std::unique_ptr<FileSystemDriver::DirectoryObject> HFSPlusDriver::OpenDir(uint64_t id) {
  return std::make_unique<HFSPlusDirectoryObject>(*this, id, metadata_, opened_);
}

Ref<FileSystemMountHandler> CreateHFSPlusDriver(const MountParameters& parameters) {
  return TryCreateDriver<HFSPlusDriver>(parameters);
}

}  // namespace hfsplus
