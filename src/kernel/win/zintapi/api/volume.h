#pragma once

#include <memory>

#include "kernel/win/zintapi/api/block_device.h"
#include "kernel/win/zintapi/api/imports.h"

namespace Kernel::Zintapi::Api {

class Volume final : public BlockDevice {
 public:
  // A name of decimal digits, other than 0, is a volume's number.
  [[nodiscard]] static Common::Error Open(const std::u16string& name,
                                          std::unique_ptr<Volume>& volume);

  // The identifier's bytes in hexadecimal, then its first half as text.
  const std::u16string& GetIdentifier() const { return identifier_; }

 private:
  // A failure is only traced.
  struct Close {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, Close>;

  Volume(Handle handle, const VolumeInformation& information, ConstByteSpan identifier);

  static Handle OpenHandle(const std::u16string& name);
  static VolumeInformation GetRawInformation(const Handle& handle, const std::u16string& name,
                                             Bytes& identifier);
  uint32_t ReadBlocks(void* buffer, uint64_t first, uint32_t count) override;
  uint32_t WriteBlocks(const void* data, uint64_t first, uint32_t count) override;

  Handle handle_;
  std::u16string identifier_;
};

}  // namespace Kernel::Zintapi::Api
