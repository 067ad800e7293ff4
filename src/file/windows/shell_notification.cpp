#include "file/windows/shell_notification.h"

#include <process.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/scope_exit.h"
#include "common/threads.h"
#include "file/windows/api_error.h"
#include "file/windows/win32_shell.h"

struct ShellCallbackRecord {
  struct Change {
    IdList folder;
    bool delivered = false;
  };

  const UINT message;
  const std::shared_ptr<dir_change_callback> callback;
  std::vector<Change> changes;  // Guarded by the Shell lock.
};

namespace {

constexpr char kWindowClass[] = "ShellNotificationProxy";

constexpr LONG kEventsOfTheFolder =
    SHCNE_MEDIAINSERTED | SHCNE_MEDIAREMOVED | SHCNE_DRIVEREMOVED | SHCNE_UPDATEDIR;
constexpr LONG kEventsOfAnItem = SHCNE_RENAMEITEM | SHCNE_CREATE | SHCNE_DELETE | SHCNE_MKDIR |
                                 SHCNE_RMDIR | SHCNE_DRIVEADD | SHCNE_UPDATEITEM |
                                 SHCNE_DRIVEADDGUI | SHCNE_RENAMEFOLDER;

// The folder that a message of the Shell is about; nothing for an event that is not delivered.
std::optional<IdList> GetChangedFolder(WPARAM wParam, LPARAM lParam) {
  LPITEMIDLIST* lists = nullptr;
  LONG event = 0;
  const HANDLE notification = SHChangeNotification_Lock(reinterpret_cast<HANDLE>(wParam),
                                                        static_cast<DWORD>(lParam), &lists, &event);
  if (notification == nullptr) {
    return std::nullopt;
  }
  const ScopeExit unlock([&] { SHChangeNotification_Unlock(notification); });
  if ((event & kEventsOfTheFolder) != 0) {
    return IdList(lists[0]);
  }
  return (event & kEventsOfAnItem) != 0 ? std::optional(IdList(lists[0]).Parent()) : std::nullopt;
}

class Proxy {
 public:
  // Never destroyed, like its thread.
  static Proxy& Instance() {
    static Proxy& proxy = *new Proxy;
    return proxy;
  }

  HWND GetWindow() {
    const std::lock_guard lock(lock_);
    if (window_ == nullptr) {
      window_ = StartThread();
    }
    return window_;
  }

  std::shared_ptr<ShellCallbackRecord> GetRecord(
      const std::shared_ptr<dir_change_callback>& callback) {
    const std::lock_guard lock(lock_);
    std::erase_if(records_, [](const auto& entry) { return entry.second.expired(); });
    UINT freeMessage = WM_USER;
    for (const auto& [message, weak] : records_) {
      if (auto record = weak.lock(); record && record->callback == callback) {
        return record;
      }
      freeMessage += message == freeMessage ? 1 : 0;
    }
    auto record = std::make_shared<ShellCallbackRecord>(freeMessage, callback);
    records_[freeMessage] = record;
    return record;
  }

  void Rearm(ShellCallbackRecord& record, const IdList& folder) {
    const std::lock_guard lock(lock_);
    std::erase_if(record.changes,
                  [&](const auto& change) { return change.delivered && change.folder == folder; });
  }

 private:
  // What the thread and its creator share until the window exists. The creator holds the lock.
  struct Start {
    UniqueHandle ready;
    HWND window = nullptr;
  };

  static HWND StartThread() {
    Start start{UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    // The thread never ends, so its code must never be unloaded.
    HMODULE self = nullptr;
    if (!start.ready ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            kWindowClass, &self)) {
      throw MakeErrorWithLastError(FileError::Open);
    }
    const UniqueHandle thread(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunThread, &start, 0, nullptr)));
    const HANDLE outcomes[] = {start.ready.Get(), thread.Get()};
    if (!thread || WaitForMultipleObjects(2, outcomes, FALSE, INFINITE) != WAIT_OBJECT_0) {
      throw MakeError(FileError::Open);
    }
    return start.window;
  }

  static unsigned WINAPI RunThread(void* argument) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HandleMessage;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    static bool registered = false;
    registered = registered || RegisterClassA(&windowClass) != 0;
    const HWND window = registered
                            ? CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                              nullptr, windowClass.hInstance, nullptr)
                            : nullptr;
    if (window == nullptr) {
      return 1;
    }
    auto& start = *static_cast<Start*>(argument);
    start.window = window;
    SetEvent(start.ready.Get());

    MSG message{};
    while (const BOOL result = GetMessageA(&message, nullptr, 0, 0)) {
      if (result != -1) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
    return 0;
  }

  static LRESULT CALLBACK HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto record = message >= WM_USER ? Instance().FindRecord(message) : nullptr;
    if (!record) {
      return DefWindowProcA(window, message, wParam, lParam);
    }
    (void)CaptureError([&] {
      if (auto folder = GetChangedFolder(wParam, lParam)) {
        Instance().AddChange(*record, std::move(*folder));
        Instance().DeliverChanges();
      }
    });
    return 0;
  }

  std::shared_ptr<ShellCallbackRecord> FindRecord(UINT message) {
    const std::lock_guard lock(lock_);
    const auto found = records_.find(message);
    return found != records_.end() ? found->second.lock() : nullptr;
  }

  void AddChange(ShellCallbackRecord& record, IdList folder) {
    const std::lock_guard lock(lock_);
    if (std::ranges::none_of(record.changes,
                             [&](const auto& change) { return change.folder == folder; })) {
      record.changes.push_back({std::move(folder)});
    }
  }

  // A callback that lets messages through comes here again; the outer call then does the work.
  void DeliverChanges() {
    if (std::exchange(delivering_, true)) {
      return;
    }
    const ScopeExit done([&] { delivering_ = false; });
    IdList folder;
    while (const auto record = TakeUndelivered(folder)) {
      (void)CaptureError([&] {
        win32_shell_dir changed(BindToFolder(GetDesktopFolder(), folder), folder, record);
        record->callback->OnChange(changed);
      });
    }
  }

  std::shared_ptr<ShellCallbackRecord> TakeUndelivered(IdList& folder) {
    const std::lock_guard lock(lock_);
    for (const auto& entry : records_) {
      const auto record = entry.second.lock();
      for (size_t i = 0; record && i < record->changes.size(); ++i) {
        if (!std::exchange(record->changes[i].delivered, true)) {
          folder = record->changes[i].folder;
          return record;
        }
      }
    }
    return nullptr;
  }

  Common::RecursiveMutex lock_;
  std::map<UINT, std::weak_ptr<ShellCallbackRecord>> records_;  // By message.
  HWND window_ = nullptr;
  bool delivering_ = false;  // Of the proxy thread alone.
};

}  // namespace

void ShellWatch::Enable(const IdList& folder,
                        const std::shared_ptr<dir_change_callback>& callback) {
  if (record_ && record_->callback == callback) {
    return;
  }
  Stop();
  if (!callback) {
    return;
  }
  const HWND window = Proxy::Instance().GetWindow();
  auto record = Proxy::Instance().GetRecord(callback);
  const SHChangeNotifyEntry entry{folder.Get(), /*fRecursive=*/FALSE};
  registration_ =
      SHChangeNotifyRegister(window, SHCNRF_InterruptLevel | SHCNRF_ShellLevel | SHCNRF_NewDelivery,
                             SHCNE_ALLEVENTS, record->message, 1, &entry);
  if (registration_ == 0) {
    throw MakeError(FileError::Open);
  }
  record_ = std::move(record);
}

void ShellWatch::Rearm(const IdList& folder) {
  if (record_) {
    Proxy::Instance().Rearm(*record_, folder);
  }
}

void ShellWatch::Stop() {
  record_.reset();
  if (registration_ != 0) {
    SHChangeNotifyDeregister(std::exchange(registration_, 0));
  }
}
