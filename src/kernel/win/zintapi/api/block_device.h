#pragma once

#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/non_copyable.h"

namespace Kernel::Zintapi::Api {

enum class VolumeError : uint32_t {
  InvalidArgument = 0xF20008,  // Its text is the argument's name.
  Properties = 0xF20014,
  Failed = 0xF20065,
  NoSuchVolume = 0xF20067,
};

// A device of the volume library, addressed in bytes.
class BlockDevice : public Common::NonCopyable {
 public:
  // Whole blocks, less than 4 GiB at a time. Failures are thrown.
  void Read(ByteSpan buffer, uint64_t offset);
  void Write(ConstByteSpan data, uint64_t offset);

  uint64_t GetSize() const { return size_; }
  uint32_t GetBlockSize() const { return blockSize_; }
  const std::u16string& GetName() const { return name_; }

 protected:
  BlockDevice(uint64_t size, uint32_t blockSize, std::u16string name)
      : size_(size), blockSize_(blockSize), name_(std::move(name)) {}

  // Both answer the library's status.
  virtual uint32_t ReadBlocks(void* buffer, uint64_t first, uint32_t count) = 0;
  virtual uint32_t WriteBlocks(const void* data, uint64_t first, uint32_t count) = 0;

 private:
  // How many blocks a transfer has; throws unless it is a possible one.
  uint32_t CountBlocks(uint64_t offset, uint64_t size, const char* sizeName) const;

  const uint64_t size_;
  const uint32_t blockSize_;
  const std::u16string name_;
};

// `code` with `text`, over the library's status.
Common::Error MakeVolumeError(VolumeError code, const std::u16string& text, uint32_t status,
                              const Common::ErrorSite& site = {});

}  // namespace Kernel::Zintapi::Api
