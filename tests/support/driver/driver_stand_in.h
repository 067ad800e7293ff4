// Stands in for the virtual-bus kernel driver, inside the host's process. It is written from the
// protocol's byte offsets and shares no declaration with the library.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <shlobj.h>

#include "common/byte_view.h"
#include "file/windows/handle.h"
#include "support/windows/import_patch.h"

// While it lives, `library` finds the control device. It also takes that library's broadcasts,
// and records its pause after a mount, which it skips, and its refreshes of the Shell's drives.
class DriverStandIn {
 public:
  struct Device {
    uint32_t letterIndex = 0;
    bool readOnly = false;
    uint32_t volumeId = 0;
    Bytes key;
    UniqueHandle changesFile;
  };

  // A request to user mode and, once it was reported, the answer.
  struct Callback {
    uint32_t function = 0;
    Bytes input;
    uint32_t outputSize = 0;
    uint32_t status = 0;
    Bytes output;
  };

  explicit DriverStandIn(HMODULE library);
  ~DriverStandIn();

  void QueueCallback(Callback callback);
  // Releases the semaphore with no request waiting.
  void SignalWithoutRequest();

  uint32_t build = 2592;
  // The status with which a function is refused: by number, plus kFramework for those.
  static constexpr uint32_t kFramework = 100;
  std::map<uint32_t, uint32_t> refusals;
  // A dismount of this device is refused with ERROR_ACCESS_DENIED.
  uint32_t busyDevice = 0;
  // Requests are answered ERROR_IO_PENDING and completed from another thread.
  bool completesLate = false;

  // By device number, counted from 1.
  std::map<uint32_t, Device> devices;
  Bytes lastMountRequest;
  // What happened, such as "dismount 3 flags 1" and "arrival 0x10".
  std::vector<std::string> events;
  // What the library told the system: the broadcasts as in `events`, "pause" and "refresh".
  std::vector<std::string> announcements;
  std::vector<Callback> answered;
  bool HoldsSemaphore() const { return static_cast<bool>(semaphore_); }

 private:
  HANDLE Open();
  BOOL Control(DWORD code, ByteView record, OVERLAPPED* overlapped);
  uint32_t Serve(DWORD code, ByteView record);
  uint32_t ServeDriverFunction(uint32_t function, ByteView input, MutableByteView output);
  uint32_t ServeFrameworkFunction(uint32_t function, MutableByteView block);
  uint32_t ListBus(MutableByteView output);
  uint32_t Mount(ByteView request);
  uint32_t Dismount(ByteView input, MutableByteView output);

  std::mutex mutex_;
  HANDLE controlDevice_ = nullptr;
  uint32_t lastDevice_ = 0;
  UniqueHandle semaphore_;
  std::deque<Callback> waiting_;
  std::thread lateCompletion_;

  FunctionPatch<struct OpenTag, decltype(CreateFileA)> open_;
  FunctionPatch<struct ControlCallTag, decltype(DeviceIoControl)> control_;
  FunctionPatch<struct BroadcastTag, decltype(BroadcastSystemMessageA)> broadcast_;
  FunctionPatch<struct SleepTag, decltype(Sleep)> sleep_;
  FunctionPatch<struct RefreshTag, decltype(SHChangeNotify)> refresh_;
};
