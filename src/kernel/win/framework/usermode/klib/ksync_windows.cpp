#include "kernel/win/framework/usermode/klib/ksync.h"

#include <algorithm>

#include "common/semaphore.h"

namespace Kernel {
namespace {

Status StatusOfWait(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return kSuccess;
    case WAIT_TIMEOUT:
      return ERROR_TIMEOUT;
    case WAIT_IO_COMPLETION:
      return WAIT_IO_COMPLETION;
    default:
      return ERROR_INVALID_HANDLE;
  }
}

}  // namespace

Status KSync::CheckValid() const {
  return handle_ ? kSuccess : ERROR_INVALID_HANDLE;
}

Status KSync::Wait(uint32_t timeoutMs) {
  return handle_ ? StatusOfWait(WaitForSingleObject(Handle(), timeoutMs)) : CheckValid();
}

Status KSync::Signal() {
  return ERROR_NOT_SUPPORTED;
}

Status KSync::AlertableWait() {
  return ERROR_NOT_SUPPORTED;
}

KEvent::KEvent(bool manualReset) : KSync(CreateEventA(nullptr, manualReset, FALSE, nullptr)) {}

Status KEvent::Signal() {
  return StatusOfCall(SetEvent(Handle()));
}

Status KEvent::AlertableWait() {
  return StatusOfWait(WaitForSingleObjectEx(Handle(), INFINITE, TRUE));
}

KMutex::KMutex() : KSync(CreateMutexA(nullptr, FALSE, nullptr)) {}

Status KMutex::Signal() {
  return StatusOfCall(ReleaseMutex(Handle()));
}

KSemaphore::KSemaphore(int32_t initialCount)
    : KSync(CreateSemaphoreA(nullptr, initialCount, Semaphore::kMaxCount, nullptr)) {}

Status KSemaphore::Signal() {
  return StatusOfCall(ReleaseSemaphore(Handle(), 1, nullptr));
}

KMultipleWait::KMultipleWait(std::initializer_list<const KSync*> objects) {
  for (const KSync* object : objects) {
    if (handles_.size() < MAXIMUM_WAIT_OBJECTS) {
      handles_.push_back(object->Handle());
    }
  }
  if (std::ranges::count(handles_, nullptr) != 0) {
    handles_.clear();
  }
}

Status KMultipleWait::Wait(bool forAll, uint32_t timeoutMs, HANDLE& signaled) const {
  if (handles_.empty()) {
    return kNotInitialized;
  }
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles_.size()), handles_.data(),
                                              forAll, timeoutMs);
  if (result == WAIT_FAILED) {
    return GetLastError();
  }
  if (result == WAIT_TIMEOUT) {
    return ERROR_TIMEOUT;
  }
  if (!forAll && result < handles_.size()) {
    signaled = handles_[result];
  }
  return kSuccess;
}

}  // namespace Kernel
