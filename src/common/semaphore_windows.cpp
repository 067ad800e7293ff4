#include "common/semaphore.h"

#include <windows.h>

#include "common/error.h"

namespace {

[[noreturn]] void ThrowLastError(SemaphoreError code, const Common::ErrorSite& site = {}) {
  const DWORD windowsCode = GetLastError();
  throw Common::Error(site, code).AddWindowsError(windowsCode);
}

}  // namespace

struct Semaphore::State {
  HANDLE handle = nullptr;
};

Semaphore::Semaphore(uint32_t initialCount) : state_(std::make_unique<State>()) {
  state_->handle = CreateSemaphoreW(nullptr, static_cast<LONG>(initialCount), kMaxCount, nullptr);
  if (state_->handle == nullptr) {
    ThrowLastError(SemaphoreError::Create);
  }
}

Semaphore::~Semaphore() {
  CloseHandle(state_->handle);
}

void Semaphore::Signal(uint32_t count) {
  if (count != 0 && !ReleaseSemaphore(state_->handle, static_cast<LONG>(count), nullptr)) {
    ThrowLastError(SemaphoreError::Signal);
  }
}

void Semaphore::Wait() {
  if (WaitForSingleObject(state_->handle, INFINITE) != WAIT_OBJECT_0) {
    ThrowLastError(SemaphoreError::Wait);
  }
}
