#include "fdisk/ver2/simple_disk.h"

#include <algorithm>

namespace Fdisk {

Common::Error SimpleDisk::ReadSectors(uint64_t firstSector, ByteSpan buffer) {
  return Transfer(IoOperation::Read, firstSector, buffer.data(), buffer.size() / blockSize_);
}

Common::Error SimpleDisk::WriteSectors(uint64_t firstSector, ConstByteSpan data) {
  return Transfer(IoOperation::Write, firstSector, const_cast<uint8_t*>(data.data()),
                  data.size() / blockSize_);
}

Common::Error SimpleDisk::Transfer(IoOperation operation, uint64_t firstSector, void* buffer,
                                   uint64_t count) {
  uint64_t done = 0;
  do {
    const auto step = static_cast<uint32_t>(std::min<uint64_t>(count - done, UINT32_MAX));
    void* part = buffer == nullptr ? nullptr : static_cast<uint8_t*>(buffer) + done * blockSize_;
    if (Common::Error error = IoOp(operation, firstSector + done, part, step)) {
      return error;
    }
    done += step;
  } while (done < count);
  return {};
}

}  // namespace Fdisk
