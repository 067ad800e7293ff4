// Bounds-checked access to untrusted bytes. A view does not own them.
#pragma once

#include <cstring>
#include <string>

#include "common/arithmetic.h"
#include "common/bytes.h"
#include "common/file_error.h"

// Throws the error for an access outside a view. The default throws FileError::Corrupted.
using OutOfBoundsHandler = void (*)(const Common::ErrorSite& site);

template <class Range, class Byte>
concept ViewSource = std::is_convertible_v<Range, std::span<Byte>>;

template <class Byte>
class BasicByteView {
 public:
  BasicByteView() = default;

  // Over anything that converts to a span. A view made from a view keeps that view's handler.
  template <ViewSource<Byte> Range>
  BasicByteView(Range&& bytes) : bytes_(bytes) {
    if constexpr (requires { bytes.Handler(); }) {
      handler_ = bytes.Handler();
    }
  }
  BasicByteView(std::span<Byte> bytes, OutOfBoundsHandler handler)
      : bytes_(bytes), handler_(handler) {}

  OutOfBoundsHandler Handler() const { return handler_; }
  Byte* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  Byte* begin() const { return data(); }
  Byte* end() const { return data() + size(); }
  std::span<Byte> Span() const { return bytes_; }

  bool Contains(uint64_t offset, uint64_t length) const {
    return RangeFits(offset, length, size());
  }

  // The views that these two give fail in the same way as this one.
  BasicByteView Sub(uint64_t offset, uint64_t length, const Common::ErrorSite& site = {}) const {
    return {std::span<Byte>(Checked(offset, length, site), length), handler_};
  }
  BasicByteView From(uint64_t offset, const Common::ErrorSite& site = {}) const {
    return Sub(offset, size() - offset, site);
  }

  template <Storable T>
  T Read(uint64_t offset = 0, const Common::ErrorSite& site = {}) const {
    T value;
    std::memcpy(static_cast<void*>(&value), Checked(offset, sizeof(T), site), sizeof(T));
    return value;
  }

  // A stored layout in place, without a copy; writable through a MutableByteView.
  template <Storable T>
  auto& At(uint64_t offset = 0, const Common::ErrorSite& site = {}) const {
    static_assert(alignof(T) == 1, "Use the fields of common/endian.h.");
    using Result = std::conditional_t<std::is_const_v<Byte>, const T, T>;
    return *reinterpret_cast<Result*>(Checked(offset, sizeof(T), site));
  }

  // `count` little-endian UTF-16 units.
  std::u16string ReadUtf16(uint64_t offset, uint32_t count,
                           const Common::ErrorSite& site = {}) const {
    const auto source = Sub(offset, uint64_t{count} * sizeof(char16_t), site);
    std::u16string text(count, u'\0');
    CopyBytes(WritableElementBytes(text), source.Span());
    return text;
  }

  template <Storable T>
  void Write(uint64_t offset, const T& value, const Common::ErrorSite& site = {}) const {
    std::memcpy(Checked(offset, sizeof(T), site), &value, sizeof(T));
  }

  void WriteBytes(uint64_t offset, ConstByteSpan source, const Common::ErrorSite& site = {}) const {
    CopyBytes(Sub(offset, source.size(), site).Span(), source);
  }

 private:
  Byte* Checked(uint64_t offset, uint64_t length, const Common::ErrorSite& site) const {
    if (!Contains(offset, length)) [[unlikely]] {
      handler_(site);
      ThrowCorrupted(site);
    }
    return data() + offset;
  }

  std::span<Byte> bytes_;
  OutOfBoundsHandler handler_ = ThrowCorrupted;
};

template <class Byte>
inline constexpr bool std::ranges::enable_borrowed_range<BasicByteView<Byte>> = true;

using ByteView = BasicByteView<const uint8_t>;
using MutableByteView = BasicByteView<uint8_t>;
