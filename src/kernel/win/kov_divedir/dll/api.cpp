// The entry point and the exports.
#include "kernel/win/kov_divedir/dll/api.h"

#include <stdlib.h>

#include "kernel/win/kov_divedir/dll/driver_api.h"
#include "kernel/win/kov_divedir/dll/runtime_state.h"

using Kernel::Status;
using Kernel::KovDivedir::Dll::DriverApi;
using Kernel::UserMode::Diagnostics::Trace;

namespace {

HMODULE libraryModule = nullptr;
bool runtimeStarted = false;

// A drive without a medium must fail a call, not open a dialog, and a bad argument to the C runtime
// must fail it too, not end the host.
[[maybe_unused]] const bool processIsPrepared = [] {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
  if (_get_invalid_parameter_handler() == nullptr) {
    _set_invalid_parameter_handler(
        [](const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {});
  }
  return true;
}();

// Runs an operation of the driver client. No exception gets past this.
template <class Operation>
Status Call(Operation operation) noexcept {
  try {
    return operation(DriverApi::Instance());
  } catch (const Common::Error& error) {
    return error ? Kernel::General::Error::StatusFromError(error) : Kernel::kGeneralFailure;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return Kernel::kGeneralFailure;
  }
}

}  // namespace

HMODULE Kernel::KovDivedir::Dll::LibraryModule() {
  return libraryModule;
}

extern "C" {

BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, void* reserved);

BOOL WINAPI EntryWrapper(HMODULE module, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    libraryModule = module;
    // A refused load is detached at once; the runtime was never started then.
    if (!Kernel::KovDivedir::Dll::AttachRuntimeState()) {
      return FALSE;
    }
    runtimeStarted = true;
  }
  // The process is ending and its other threads are gone, perhaps holding locks: run no destructor.
  if (reason == DLL_PROCESS_DETACH && (reserved != nullptr || !runtimeStarted)) {
    return TRUE;
  }
  const BOOL result = DllMainCRTStartup(module, reason, reserved);
  if (reason == DLL_PROCESS_DETACH) {
    Kernel::KovDivedir::Dll::DetachRuntimeState();
  }
  return result;
}

uint32_t vbDismountWithSave(uint32_t device, const wchar_t* password) {
  const Status status =
      Call([&](DriverApi& api) { return api.Dismount(device, AsUtf16(password), /*save=*/true); });
  Trace("vbDismountWithSave(%u) status 0x%X\n", device, status);
  return status;
}

uint32_t vbDone() {
  const Status status = Call([](DriverApi& api) {
    const Status closed = api.DeinitializeLib();
    api.SetCallback(nullptr, 0);
    return closed;
  });
  Trace("vbDone status 0x%X\n\n", status);
  return status;
}

uint32_t vbGetBusInfo(VbBusInfo* info) {
  const Status status = Call([&](DriverApi& api) { return api.GetBusInfo(info); });
  Trace("vbGetBusInfo status 0x%X\n", status);
  return status;
}

uint32_t vbGetDeviceInfo(uint32_t device, VbDeviceInfo* info) {
  const Status status = Call([&](DriverApi& api) { return api.GetDeviceInfo(device, info); });
  Trace("vbGetDeviceInfo(%u) status 0x%X\n", device, status);
  return status;
}

uint32_t vbGetLogicalDrives() {
  const uint32_t mask = GetLogicalDrives();
  Trace("vbGetLogicalDrives result 0x%X\n", mask);
  return mask;
}

uint32_t vbInit(VbInitInfo* info) {
  const Status status = Call([&](DriverApi& api) { return api.InitLib(info); });
  Trace("vbInit status 0x%X\n", status);
  return status;
}

uint32_t vbInitWithCallbacks(VbInitInfo* info, VbKernelCallback callback, uint64_t context) {
  const Status status = Call([&](DriverApi& api) {
    api.SetCallback(callback, context);
    return api.InitLib(info);
  });
  Trace("vbInitWithCallbacks status 0x%X\n", status);
  return status;
}

uint32_t vbMountKov(const VbMountParams* params) {
  const DWORD start = GetTickCount();
  const Status status = Call([&](DriverApi& api) { return api.MountKov(params); });
  Trace("vbMountKov status 0x%X (%u ms)\n", status, GetTickCount() - start);
  return status;
}

uint32_t vbPrepareForUpdate() {
  const Status status = Call([](DriverApi& api) {
    Trace("PrepareForUpdate begins...\n");
    return api.PrepareForUpdate();
  });
  Trace("PrepareForUpdate completed with status 0x%X\n", status);
  return status;
}

uint32_t vbUnPlug(uint32_t device) {
  const Status status = Call([&](DriverApi& api) { return api.UnPlug(device); });
  Trace("vbUnPlug(%u) status 0x%X\n", device, status);
  return status;
}

}  // extern "C"
