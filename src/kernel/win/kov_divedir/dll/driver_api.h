#pragma once

#include <set>

#include "kernel/win/framework/usermode/diagnostics/trace.h"
#include "kernel/win/framework/usermode/driver_api_with_callback.h"
#include "kernel/win/kov_divedir/dll/archive.h"
#include "kernel/win/kov_divedir/dll/bus_protocol.h"
#include "kov_divedir.h"

namespace Kernel::KovDivedir::Dll {

// The one client of the virtual-bus driver, behind every export; kov_divedir.h has the contracts.
// A null password means that the host gave none.
class DriverApi final : private UserMode::Diagnostics::TraceFrame,
                        private UserMode::DriverApiWithCallback {
 public:
  // Lives from its first use until the library is unloaded.
  static DriverApi& Instance();

  // Ignored while the control device is open, since the callback thread may be reading them.
  void SetCallback(VbKernelCallback callback, uint64_t context);
  Status InitLib(VbInitInfo* info);
  Status DeinitializeLib();
  Status GetBusInfo(VbBusInfo* info);
  Status GetDeviceInfo(uint32_t device, VbDeviceInfo* info);
  Status MountKov(const VbMountParams* params);
  Status Dismount(uint32_t device, const char16_t* password, bool save);
  Status UnPlug(uint32_t device) { return Dismount(device, nullptr, /*save=*/false); }
  Status PrepareForUpdate();

 private:
  using Devices = std::set<uint32_t>;

  DriverApi();

  Status OnKernelFunc(uint32_t function, ConstByteSpan input, uint32_t& outputSize,
                      ByteSpan output) override;
  // `count` is of the bus; `numbers` receives at most `room` of them.
  Status QueryBus(uint32_t room, uint32_t& count, std::vector<uint32_t>& numbers);
  Status QueryDevice(uint32_t device, DriverDeviceInfo& info);
  Status GetCurrentlyAttachedDevices(Devices& devices);
  Status SendMountRequest(const VbMountParams& params, std::vector<UniqueHandle>& changesFiles);
  void NotifyNewDevices(const Devices& before);

  VbKernelCallback callback_ = nullptr;
  uint64_t callbackContext_ = 0;
};

}  // namespace Kernel::KovDivedir::Dll
