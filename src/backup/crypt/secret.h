// Holders of keys and passwords. Their memory is wiped before it is released.
#pragma once

#include <string_view>

#include "common/bytes.h"

namespace Crypto {

// Zeroes the bytes in a way that the optimiser keeps.
void Wipe(ByteSpan bytes);

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, size_t count) {
    Wipe(WritableElementBytes(std::span(block, count)));
    std::allocator<T>().deallocate(block, count);
  }
  bool operator==(const WipingAllocator&) const = default;
};

template <class T>
using SecretVector = std::vector<T, WipingAllocator<T>>;
using SecretBytes = SecretVector<uint8_t>;

// A fixed-size value, such as a digest or a key schedule.
template <class T>
struct Secret : T {
  ~Secret() { Wipe(AsWritableBytes(static_cast<T&>(*this))); }
};

class Password {
 public:
  Password() = default;
  Password(std::u16string_view text) : units_(text.begin(), text.end()) {}
  Password(const char16_t* text) : Password(std::u16string_view(text)) {}

  std::u16string_view Text() const { return {units_.data(), units_.size()}; }
  bool empty() const { return units_.empty(); }

 private:
  SecretVector<char16_t> units_;
};

SecretBytes PasswordToUtf8(std::u16string_view password);

}  // namespace Crypto
