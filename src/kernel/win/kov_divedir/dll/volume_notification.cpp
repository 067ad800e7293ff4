#include "kernel/win/kov_divedir/dll/volume_notification.h"

#include <windows.h>

#include <dbt.h>
#include <shlobj.h>

#include "kernel/win/framework/usermode/diagnostics/trace.h"

namespace Kernel::KovDivedir::Dll {
namespace {

using UserMode::Diagnostics::Trace;

// Lets the system mount the new volumes before the Shell looks at them.
constexpr DWORD kArrivalPauseMs = 3000;

void BroadcastVolumeChange(WPARAM event, uint32_t letterMask) {
  DEV_BROADCAST_VOLUME volume{.dbcv_size = sizeof(volume),
                              .dbcv_devicetype = DBT_DEVTYP_VOLUME,
                              .dbcv_unitmask = letterMask};
  BroadcastSystemMessageA(BSF_IGNORECURRENTTASK | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, nullptr,
                          WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume));
}

void RefreshDrivesFolder() {
  LPITEMIDLIST drives = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives)) || drives == nullptr) {
    return;
  }
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST, drives, nullptr);
  if (IMalloc* allocator = nullptr; SUCCEEDED(SHGetMalloc(&allocator))) {
    allocator->Free(drives);
    allocator->Release();
  }
}

}  // namespace

void NotifyVolumeArrival(uint32_t letterMask) {
  Trace("letter mask=0x%X\n", letterMask);
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, letterMask);
  Sleep(kArrivalPauseMs);
  RefreshDrivesFolder();
}

void NotifyVolumeRemoveComplete(uint32_t letterMask) {
  Trace("letter mask=0x%X\n", letterMask);
  BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, letterMask);
  RefreshDrivesFolder();
}

}  // namespace Kernel::KovDivedir::Dll
