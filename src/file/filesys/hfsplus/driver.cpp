/*
 * Mounts a volume, reports its size and label, and hands out directory objects that refer to the
 * driver's own metadata_ and opened_, and so must not be used after it is gone.
 */
#include "file/filesys/hfsplus/driver.h"

#include "common/arithmetic.h"
#include "common/first_failure.h"
#include "file/filesys/hfsplus/directory_object.h"
#include "file/filesys/mount_handler.h"

namespace hfsplus {

// The filter's length is given in bits and rounded up to bytes, so 9 bits make 2 bytes.
HFSPlusDriver::HFSPlusDriver(const MountParameters& parameters)
    : FileSystemDriverPosix(parameters),
      metadata_(*this, {parameters.filter.bitmap, DivideRoundingUp(parameters.filter.bitCount, 8)}),
      opened_(metadata_) {}

HFSPlusDriver::~HFSPlusDriver() {
  // Cached directory objects refer to metadata_, so they go before the unmount.
  ClearDirectoryCache();
  // Nobody is left to tell of a failure, but the volume stays marked as in use.
  (void)CaptureError([&] {
    // An exception here skips Unmount, which is what leaves the mark in place.
    metadata_.Flush();
    metadata_.volume.Unmount();
  });
}

void HFSPlusDriver::Flush() {
  FirstFailure failure;
  // A failure here is kept until the metadata has had its flush too.
  failure.Attempt([&] { FileSystemDriver::Flush(); });
  failure.Attempt([&] { metadata_.Flush(); });
  failure.ThrowIfAny();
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
