/*
 * Turns byte offsets and sizes into block numbers and counts for the transfer functions that a
 * derived class supplies, and throws when a request is misaligned or too large or the status is
 * not zero.
 */
#include "kernel/win/zintapi/api/block_device.h"

namespace Kernel::Zintapi::Api {

Common::Error MakeVolumeError(VolumeError code, const std::u16string& text, uint32_t status,
                              const Common::ErrorSite& site) {
  return Common::Error(site, code, text).AddWindowsError(status);
}

uint32_t BlockDevice::CountBlocks(uint64_t offset, uint64_t size, const char* sizeName) const {
  if (offset % blockSize_ != 0) {
    throw Common::Error(Common::ErrorSite(), VolumeError::InvalidArgument, "startIndex");
  }
  // With 512-byte blocks, 4096 bytes give 8 blocks. Exactly 4 GiB is aligned but exceeds
  // UINT32_MAX and is refused, while a size of zero passes and gives 0 blocks.
  if (size % blockSize_ != 0 || size > UINT32_MAX) {
    throw Common::Error(Common::ErrorSite(), VolumeError::InvalidArgument, sizeName);
  }
  return static_cast<uint32_t>(size / blockSize_);
}

void BlockDevice::Read(ByteSpan buffer, uint64_t offset) {
  const uint32_t count = CountBlocks(offset, buffer.size(), "bytesToRead");
  // Any status but zero is a failure, and goes into the thrown error as a Windows error.
  if (const uint32_t status = ReadBlocks(buffer.data(), offset / blockSize_, count)) {
    throw MakeVolumeError(VolumeError::Failed, u"Failed to read from device " + name_, status);
  }
}

void BlockDevice::Write(ConstByteSpan data, uint64_t offset) {
  const uint32_t count = CountBlocks(offset, data.size(), "bytesToWrite");
  if (const uint32_t status = WriteBlocks(data.data(), offset / blockSize_, count)) {
    throw MakeVolumeError(VolumeError::Failed, u"Failed to write into device " + name_, status);
  }
}

}  // namespace Kernel::Zintapi::Api
