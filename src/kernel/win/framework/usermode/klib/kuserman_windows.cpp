#include "kernel/win/framework/usermode/klib/kuserman.h"

#include "common/text.h"
#include "kernel/win/framework/usermode/diagnostics/trace.h"

namespace Kernel {

using namespace UserMode::Diagnostics;

KUserMan::KUserMan(std::u16string_view baseName, uint32_t build, bool overlapped)
    : KContainer(KObjectType::UserMan), overlapped_(overlapped) {
  KString name(baseName);
  if (build != 0) {
    name.Append(FormatDecimal(build));
  }
  devicePath_.Format(R"(\\.\Global\%s)", name.Narrow());
}

Status KUserMan::CheckOpen() const {
  return device_ ? kSuccess : kNotInitialized;
}

Status KUserMan::Init() {
  if (CheckOpen() == kSuccess) {
    return kAlreadyOpen;
  }
  const char* path = devicePath_.Narrow();
  device_ = UniqueHandle(CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     overlapped_ ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!device_) {
    const Status status = GetLastError();
    TraceError("Failed to open control device '%s': status %u\n", path, status);
    return status;
  }
  Trace("Control device '%s' handle=%u\n", path, HandleToULong(device_.Get()));
  return kSuccess;
}

Status KUserMan::Done() {
  if (!device_) {
    return kNotInitialized;
  }
  const ULONG handle = HandleToULong(device_.Get());
  device_.Reset();
  Trace("Control device handle %u has been closed\n", handle);
  return kSuccess;
}

Status KUserMan::CallFunc(DriverFuncRequest& request) {
  return SendControlRequest(kDriverFuncControlCode, AsWritableBytes(request));
}

Status KUserMan::CallIntFunc(IntFunc function, ByteSpan block) {
  IntFuncRequest request{.function = function,
                         .block = block.data(),
                         .blockSize = static_cast<uint32_t>(block.size())};
  return SendControlRequest(kIntFuncControlCode, AsWritableBytes(request));
}

Status KUserMan::SendControlRequest(uint32_t code, ByteSpan record) {
  DWORD transferred = 0;
  const auto send = [&](OVERLAPPED* overlapped) {
    return StatusOfCall(DeviceIoControl(device_.Get(), code, record.data(),
                                        static_cast<DWORD>(record.size()), nullptr, 0, &transferred,
                                        overlapped));
  };
  if (!overlapped_) {
    return send(nullptr);
  }
  // A request that could not be waited for would go on using buffers that are gone.
  KEvent completed(/*manualReset=*/true);
  if (const Status status = completed.CheckValid()) {
    return status;
  }
  OVERLAPPED overlapped{.hEvent = completed.Handle()};
  if (const Status status = send(&overlapped); status != ERROR_IO_PENDING) {
    return status;
  }
  if (const Status status = completed.Wait()) {
    return status;
  }
  return StatusOfCall(GetOverlappedResult(device_.Get(), &overlapped, &transferred, FALSE));
}

KKernelObj::~KKernelObj() {
  if (reference_ != 0) {
    owner_.CallIntFunc(INTFUNC_CLOSEOBJECT, AsWritableBytes(reference_));
  }
}

uint64_t KKernelSemaphore::GetKernelHandle() {
  GetObjectBlock block{.handle = Handle()};
  if (reference_ == 0 &&
      owner_.CallIntFunc(INTFUNC_GETOBJECT, AsWritableBytes(block)) == kSuccess) {
    reference_ = block.reference;
  }
  return reference_;
}

Status UserMode::DriverApiClient::CallDriver(uint32_t function, ConstByteSpan input,
                                             ByteSpan output) {
  DriverFuncRequest request{.function = function,
                            .inputSize = static_cast<uint32_t>(input.size()),
                            .input = input.data(),
                            .outputSize = static_cast<uint32_t>(output.size()),
                            .output = output.data()};
  return CallFunc(request);
}

}  // namespace Kernel
