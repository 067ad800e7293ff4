// The user-mode end of the conversation with a driver.
#pragma once

#include "common/bytes.h"
#include "kernel/win/framework/usermode/klib/framework_protocol.h"
#include "kernel/win/framework/usermode/klib/kobject.h"
#include "kernel/win/framework/usermode/klib/kstring.h"

namespace Kernel {

// The control device. Requests may come from several threads at once and never time out; while the
// device is closed they fail with the system's error for an invalid handle.
class KUserMan : public KContainer {
 public:
  // The device is named by `baseName` and, unless it is 0, the build number.
  KUserMan(std::u16string_view baseName, uint32_t build, bool overlapped);

  virtual Status CheckOpen() const;
  virtual Status Init();
  virtual Status Done();
  virtual Status CallFunc(DriverFuncRequest& request);
  Status CallIntFunc(IntFunc function, ByteSpan block);

 private:
  Status SendControlRequest(uint32_t code, ByteSpan record);

  const bool overlapped_;
  KString devicePath_;
  UniqueHandle device_;
};

// An object to which the driver may hold a reference, until the object's end.
class KKernelObj {
 public:
  KKernelObj(const KKernelObj&) = delete;
  KKernelObj& operator=(const KKernelObj&) = delete;
  virtual ~KKernelObj();

  // 0 when the driver has none.
  virtual uint64_t GetKernelHandle() { return reference_; }

 protected:
  explicit KKernelObj(KUserMan& owner) : owner_(owner) {}

  KUserMan& owner_;
  uint64_t reference_ = 0;
};

class KKernelSemaphore : public KSemaphore, public KKernelObj {
 public:
  KKernelSemaphore(KUserMan& owner, int32_t initialCount)
      : KSemaphore(initialCount), KKernelObj(owner) {}

  // Asks the driver for its reference the first time.
  uint64_t GetKernelHandle() override;
};

namespace UserMode {

class DriverApiClient : public KUserMan {
 public:
  DriverApiClient(std::u16string_view baseName, uint32_t build)
      : KUserMan(baseName, build, /*overlapped=*/true) {}
  ~DriverApiClient() override { KUserMan::Done(); }

  Status CallDriver(uint32_t function, ConstByteSpan input, ByteSpan output);
};

}  // namespace UserMode
}  // namespace Kernel
