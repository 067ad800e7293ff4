#include "kernel/win/framework/usermode/klib/kthread.h"

#include <process.h>

namespace Kernel {

Status KThread::Start() {
  if (handle_) {
    return kThreadAlreadyStarted;
  }
  handle_ =
      UniqueHandle(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Main, this, 0, nullptr)));
  return handle_ ? kSuccess : ERROR_NOT_ENOUGH_MEMORY;
}

void KThread::Join() {
  if (handle_) {
    WaitForSingleObject(handle_.Get(), INFINITE);
    handle_.Reset();
  }
}

unsigned KThread::Main(void* thread) {
  auto& self = *static_cast<KThread*>(thread);
  if (self.priority_) {
    SetThreadPriority(GetCurrentThread(), *self.priority_);
  }
  self.Run();
  return 0;
}

void KEventThread::RequestStop() {
  KThread::RequestStop();
  stopEvent_.Signal();
}

}  // namespace Kernel
