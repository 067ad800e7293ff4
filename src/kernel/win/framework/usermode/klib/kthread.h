#pragma once

#include <optional>

#include "kernel/win/framework/usermode/klib/kobject.h"

namespace Kernel {

// Join it before destroying it: by the time this class's destructor waits, Run's object is gone.
class KThread : public KBaseObj {
 public:
  explicit KThread(std::optional<int> priority = std::nullopt)
      : KBaseObj(KObjectType::Thread), priority_(priority) {}
  ~KThread() override { KThread::Join(); }

  // kThreadAlreadyStarted until the previous run was joined.
  virtual Status Start();
  virtual void Join();
  virtual bool IsStopRequested() { return stopRequested_; }
  // Run decides when to look.
  virtual void RequestStop() { stopRequested_ = true; }

 protected:
  virtual void Run() {}

 private:
  static unsigned WINAPI Main(void* thread);

  UniqueHandle handle_;
  const std::optional<int> priority_;
  std::atomic<bool> stopRequested_ = false;
};

// A thread whose Run can wait for the request to stop.
class KEventThread : public KThread {
 public:
  using KThread::KThread;
  void RequestStop() override;

 protected:
  KEvent stopEvent_{/*manualReset=*/false};
};

}  // namespace Kernel
