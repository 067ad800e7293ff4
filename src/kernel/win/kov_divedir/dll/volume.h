#pragma once

#include "fdisk/ver2/simple_disk.h"
#include "kernel/win/zintapi/api/volume.h"

namespace Kernel::KovDivedir::Dll {

// A volume of this machine, read below its file system through the volume library.
class Volume final : public Fdisk::SimpleDisk {
 public:
  // Throws when the volume or the library cannot be opened.
  explicit Volume(const std::u16string& name);

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;

 private:
  std::unique_ptr<Zintapi::Api::Volume> volume_;
};

}  // namespace Kernel::KovDivedir::Dll
