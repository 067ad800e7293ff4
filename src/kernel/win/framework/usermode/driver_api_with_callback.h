#pragma once

#include <list>

#include "common/threads.h"
#include "kernel/win/framework/usermode/klib/kuserman.h"

namespace Kernel::UserMode {

// A driver client whose threads serve the driver's requests to user mode. While one runs, this
// module cannot be unloaded.
class DriverApiWithCallback : public DriverApiClient {
 public:
  DriverApiWithCallback(std::u16string_view baseName, uint32_t build, uint8_t threadCount);
  ~DriverApiWithCallback() override;

  Status Init() override;
  // Returns when every request that was signalled has been served.
  Status Done() override;
  Status AddCallbackHandlerThreads(uint8_t count);

 protected:
  // These run on a callback thread: the first at its start, the second after each request.
  virtual void OnCallbackThreadEnter(uint32_t /*threadId*/) {}
  virtual void OnCallbackThreadLeave(uint32_t /*threadId*/) {}
  // `outputSize` comes in as the size of `output` and goes out as the bytes produced.
  virtual Status OnKernelFunc(uint32_t function, ConstByteSpan input, uint32_t& outputSize,
                              ByteSpan output) = 0;

 private:
  class CallbacksThread;

  void ProcessCallbackRequests(const KEvent& stop);
  void ServeRequest();
  Status FetchAndCall(CallbackStatusBlock& report, Bytes& output);

  const uint8_t threadCount_;
  Common::Mutex threadsLock_;
  std::unique_ptr<KKernelSemaphore> semaphore_;
  std::list<std::unique_ptr<CallbacksThread>> threads_;
};

}  // namespace Kernel::UserMode
