// Byte buffers and views of objects as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<uint8_t>;
using ConstByteSpan = std::span<const uint8_t>;

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kGiB = 1024 * kMiB;

// A type whose bytes are its value: a number, a stored layout or an array of them.
template <class T>
concept Storable = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> &&
                   !std::ranges::enable_borrowed_range<std::remove_cv_t<T>>;

// The bytes of one object. For the elements of a vector, string or span use ElementBytes.
template <Storable T>
ConstByteSpan AsBytes(const T& object) {
  return {reinterpret_cast<const uint8_t*>(&object), sizeof(T)};
}

template <Storable T>
ByteSpan AsWritableBytes(T& object) {
  return {reinterpret_cast<uint8_t*>(&object), sizeof(T)};
}

template <class Range>
ConstByteSpan ElementBytes(const Range& range) {
  return {reinterpret_cast<const uint8_t*>(range.data()), range.size() * sizeof(*range.data())};
}

template <class Range>
ByteSpan WritableElementBytes(Range&& range) {
  return {reinterpret_cast<uint8_t*>(range.data()), range.size() * sizeof(*range.data())};
}

inline std::string_view AsText(ConstByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void Append(Bytes& bytes, ConstByteSpan tail);

// Copies all of `source` to the start of `target`, which must be large enough. They may overlap.
void CopyBytes(ByteSpan target, ConstByteSpan source);

void FillBytes(ByteSpan target, uint8_t value);
bool EqualBytes(ConstByteSpan left, ConstByteSpan right);
bool IsAllZero(ConstByteSpan bytes);

// A zero-filled buffer whose address suits unbuffered and sector I/O. Converts to ByteSpan.
class AlignedBuffer {
 public:
  static constexpr size_t kDefaultAlignment = 4096;

  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size, size_t alignment = kDefaultAlignment);
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t& operator[](size_t index) { return bytes_[index]; }
  uint8_t operator[](size_t index) const { return bytes_[index]; }
  ByteSpan Span() { return bytes_; }
  ConstByteSpan Span() const { return bytes_; }

 private:
  struct Free {
    void operator()(void* block) const;
  };

  std::unique_ptr<void, Free> block_;
  ByteSpan bytes_;
};
