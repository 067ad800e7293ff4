// Integer fields of stored layouts. They have a fixed byte order and alignment 1, so a struct made
// of them has no padding and is its own stored form. Like plain integers they start out as zero
// only when initialised: write `Header header{};`.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

template <class T, std::endian Order>
class EndianField {
 public:
  EndianField() = default;
  constexpr EndianField(T value) : bytes_(std::bit_cast<Storage>(Reorder(value))) {}

  constexpr operator T() const { return Reorder(std::bit_cast<T>(bytes_)); }
  constexpr T Value() const { return *this; }

  constexpr EndianField& operator+=(T other) { return *this = static_cast<T>(Value() + other); }
  constexpr EndianField& operator-=(T other) { return *this = static_cast<T>(Value() - other); }
  constexpr EndianField& operator|=(T other) { return *this = static_cast<T>(Value() | other); }
  constexpr EndianField& operator&=(T other) { return *this = static_cast<T>(Value() & other); }

 private:
  using Storage = std::array<uint8_t, sizeof(T)>;

  static constexpr T Reorder(T value) {
    if constexpr (Order == std::endian::native) {
      return value;
    } else if constexpr (sizeof(T) == 2) {
      return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
    } else if constexpr (sizeof(T) == 4) {
      return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
    } else {
      return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
    }
  }

  Storage bytes_;
};

using le16 = EndianField<uint16_t, std::endian::little>;
using le32 = EndianField<uint32_t, std::endian::little>;
using le64 = EndianField<uint64_t, std::endian::little>;
using sle16 = EndianField<int16_t, std::endian::little>;
using sle32 = EndianField<int32_t, std::endian::little>;
using sle64 = EndianField<int64_t, std::endian::little>;
using be16 = EndianField<uint16_t, std::endian::big>;
using be32 = EndianField<uint32_t, std::endian::big>;
using be64 = EndianField<uint64_t, std::endian::big>;
using sbe16 = EndianField<int16_t, std::endian::big>;
using sbe32 = EndianField<int32_t, std::endian::big>;
using sbe64 = EndianField<int64_t, std::endian::big>;

static_assert(sizeof(be64) == 8 && alignof(be64) == 1 && std::is_trivial_v<be64>);

// Four characters as the little-endian number whose bytes spell them.
constexpr uint32_t FourCharacterTag(const char (&text)[5]) {
  return std::bit_cast<le32>(std::array<char, 4>{text[0], text[1], text[2], text[3]});
}
