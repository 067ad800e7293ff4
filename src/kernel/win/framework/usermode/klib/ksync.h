// Synchronisation objects that answer statuses. One that could not be created answers
// ERROR_INVALID_HANDLE to every wait.
#pragma once

#include <initializer_list>
#include <vector>

#include "file/windows/handle.h"
#include "kernel/win/framework/status.h"

namespace Kernel {

class KSync {
 public:
  virtual ~KSync() = default;

  HANDLE Handle() const { return handle_.Get(); }
  Status CheckValid() const;
  // An abandoned mutex counts as signalled; running out of time is ERROR_TIMEOUT.
  Status Wait(uint32_t timeoutMs = INFINITE);
  // Both are ERROR_NOT_SUPPORTED unless the kind of object has them.
  virtual Status Signal();
  virtual Status AlertableWait();

 protected:
  explicit KSync(HANDLE handle) : handle_(handle) {}

 private:
  UniqueHandle handle_;
};

class KEvent : public KSync {
 public:
  explicit KEvent(bool manualReset);
  Status Signal() override;
  // WAIT_IO_COMPLETION when a queued procedure ended the wait.
  Status AlertableWait() override;
};

class KMutex : public KSync {
 public:
  KMutex();
  Status Signal() override;

  // For the standard lock holders.
  void lock() { Wait(); }
  void unlock() { Signal(); }
};

class KSemaphore : public KSync {
 public:
  explicit KSemaphore(int32_t initialCount);
  Status Signal() override;
};

class KMultipleWait {
 public:
  // Takes the first MAXIMUM_WAIT_OBJECTS. With an invalid one, every wait is kNotInitialized.
  KMultipleWait(std::initializer_list<const KSync*> objects);

  // Waiting for any, `signaled` becomes the handle of the first that is.
  Status Wait(bool forAll, uint32_t timeoutMs, HANDLE& signaled) const;

 private:
  std::vector<HANDLE> handles_;
};

// 0, or the thread's last error, for the result of a Windows call.
inline Status StatusOfCall(BOOL succeeded) {
  return succeeded ? kSuccess : GetLastError();
}

}  // namespace Kernel
