#include "kernel/win/kov_divedir/dll/volume.h"

#include "common/file_error.h"

namespace Kernel::KovDivedir::Dll {

Volume::Volume(const std::u16string& name) {
  ThrowIfFailed(Zintapi::Api::Volume::Open(name, volume_));
  blockSize_ = volume_->GetBlockSize();
  const uint64_t sectorCount = volume_->GetSize() / blockSize_;
  lastSector_ = sectorCount - 1;
  geometry_.cylinders = sectorCount / (geometry_.highestHead + 1) / geometry_.sectorsPerTrack;
}

Common::Error Volume::IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                           uint32_t count) {
  const ByteSpan bytes(static_cast<uint8_t*>(buffer), uint64_t{count} * blockSize_);
  return CaptureError([&] {
    if (operation == Fdisk::IoOperation::Read) {
      volume_->Read(bytes, firstSector * blockSize_);
    } else if (operation == Fdisk::IoOperation::Write) {
      volume_->Write(bytes, firstSector * blockSize_);
    }
  });
}

}  // namespace Kernel::KovDivedir::Dll
