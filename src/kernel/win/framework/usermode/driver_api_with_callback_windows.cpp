#include "kernel/win/framework/usermode/driver_api_with_callback.h"

#include "kernel/win/framework/usermode/diagnostics/trace.h"
#include "kernel/win/framework/usermode/klib/kthread.h"

namespace Kernel::UserMode {

using namespace Diagnostics;

// Holds a reference on this module: an unloading would have to join the thread under the loader
// lock, which never ends.
class DriverApiWithCallback::CallbacksThread final : public KEventThread {
 public:
  explicit CallbacksThread(DriverApiWithCallback& owner) : owner_(owner) {
    static const wchar_t addressInThisModule = 0;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &addressInThisModule, &module_);
  }

  ~CallbacksThread() override {
    RequestStop();
    Join();
    FreeLibrary(module_);
  }

 private:
  void Run() override { owner_.ProcessCallbackRequests(stopEvent_); }

  DriverApiWithCallback& owner_;
  HMODULE module_ = nullptr;
};

DriverApiWithCallback::DriverApiWithCallback(std::u16string_view baseName, uint32_t build,
                                             uint8_t threadCount)
    : DriverApiClient(baseName, build), threadCount_(threadCount) {}

DriverApiWithCallback::~DriverApiWithCallback() {
  DriverApiWithCallback::Done();
}

Status DriverApiWithCallback::Init() {
  if (const Status status = KUserMan::Init()) {
    TraceError("Failed to initialize: error 0x%X\n", status);
    return status;
  }
  semaphore_ = std::make_unique<KKernelSemaphore>(*this, 0);
  if (const Status status = semaphore_->CheckValid()) {
    TraceError("Failed to create semaphore: error 0x%X\n", status);
    return status;
  }
  if (const Status status = AddCallbackHandlerThreads(threadCount_)) {
    Done();
    TraceError("Failed to start threads: error 0x%X\n", status);
    return status;
  }
  return kSuccess;
}

Status DriverApiWithCallback::Done() {
  {
    const std::lock_guard lock(threadsLock_);
    threads_.clear();
    semaphore_.reset();
  }
  return KUserMan::Done();
}

Status DriverApiWithCallback::AddCallbackHandlerThreads(uint8_t count) {
  if (count == 0) {
    return kSuccess;
  }
  const std::lock_guard lock(threadsLock_);
  if (!semaphore_) {
    return kNotInitialized;
  }
  const bool isRegistered = !threads_.empty();
  for (int i = 0; i < count; ++i) {
    auto thread = std::make_unique<CallbacksThread>(*this);
    if (const Status status = thread->Start()) {
      return status;
    }
    threads_.push_back(std::move(thread));
  }
  if (isRegistered) {
    return kSuccess;
  }
  uint64_t reference = semaphore_->GetKernelHandle();
  const Status status = CallIntFunc(INTFUNC_REGISTERCALLBACKSEMAPHORE, AsWritableBytes(reference));
  if (status != kSuccess) {
    TraceError("Failed to register Kernel-to-user callbacks: error 0x%X\n", status);
    threads_.clear();
  }
  return status;
}

void DriverApiWithCallback::ProcessCallbackRequests(const KEvent& stop) {
  OnCallbackThreadEnter(GetCurrentThreadId());
  // The semaphore comes first, so waiting requests are served before a stop is seen.
  const KMultipleWait wait{semaphore_.get(), &stop};
  for (;;) {
    HANDLE signaled = nullptr;
    if (const Status status = wait.Wait(/*forAll=*/false, INFINITE, signaled)) {
      TraceError("kernel-to-user callbacks thread exited: error 0x%X\n", status);
      return;
    }
    if (signaled == stop.Handle()) {
      Trace("Exit kernel-to-user callbacks thread\n");
      return;
    }
    ServeRequest();
    OnCallbackThreadLeave(GetCurrentThreadId());
  }
}

void DriverApiWithCallback::ServeRequest() {
  CallbackStatusBlock report{};
  Bytes output;
  try {
    report.status = FetchAndCall(report, output);
  } catch (const std::bad_alloc&) {
    report.status = ERROR_NOT_ENOUGH_MEMORY;
  } catch (const Common::Error&) {
    // What an allocation throws while another thread is inside a resizer operation.
    report.status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (report.status != kSuccess) {
    TraceWarning("Failed to process kernel-to-user callbacks: error 0x%X\n", report.status);
  }
  if (report.requestId == 0) {
    return;
  }
  if (const Status status = CallIntFunc(INTFUNC_REPORTCALLBACKSTATUS, AsWritableBytes(report))) {
    TraceWarning("CallIntFunc(INTFUNC_REPORTCALLBACKSTATUS) failed: error 0x%X\n", status);
  }
}

Status DriverApiWithCallback::FetchAndCall(CallbackStatusBlock& report, Bytes& output) {
  CallbackInfoBlock info{};
  const Status fetched = CallIntFunc(INTFUNC_GETCALLBACKBASICINFO, AsWritableBytes(info));
  report.requestId = info.requestId;
  if (fetched != kSuccess) {
    TraceWarning("CallIntFunc(INTFUNC_GETCALLBACKBASICINFO) failed\n: error 0x%X\n", fetched);
    return fetched;
  }

  Bytes input(info.inputSize);
  if (!input.empty()) {
    CallbackInputBlock block{
        .requestId = info.requestId, .inputSize = info.inputSize, .input = input.data()};
    if (const Status status = CallIntFunc(INTFUNC_GETCALLBACKINDATA, AsWritableBytes(block))) {
      TraceWarning("CallIntFunc(INTFUNC_GETCALLBACKINDATA) failed: error 0x%X\n", status);
      return status;
    }
  }

  output.resize(info.outputSize);
  report.output = output.data();
  report.outputSize = info.outputSize;
  const Status status = OnKernelFunc(info.function, input, report.outputSize, output);
  if (status != kSuccess) {
    TraceWarning("OnKernelFunc failed: error 0x%X\n", status);
  }
  return status;
}

}  // namespace Kernel::UserMode
