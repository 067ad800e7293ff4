/*
 * Converts between runs and their stored bytes. MakeMappingPair picks number sizes with
 * NumberSize, AppendMappingPair writes the pair, and DecodeMappingPair checks the header's sizes
 * against the input before it reads either number.
 */
#include "formats/ntfs/mapping_pairs.h"

#include <bit>

namespace ntfs {
namespace {

// `bytes` holds 1 to 8 bytes.
int64_t DecodeNumber(ConstByteSpan bytes) {
  // The last byte's top bit is the sign: F0 decodes to -16, F0 00 to 240.
  uint64_t value = (bytes.back() & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (size_t i = bytes.size(); i-- > 0;)
    value = value << 8 | bytes[i];
  return static_cast<int64_t>(value);
}

void AppendNumber(int64_t value, uint8_t size, Bytes& out) {
  for (uint8_t i = 0; i < size; ++i)
    out.push_back(static_cast<uint8_t>(value >> 8 * i));
}

}  // namespace

std::optional<MappingPair> DecodeMappingPair(ConstByteSpan bytes) {
  if (bytes.empty())
    return std::nullopt;
  MappingPair pair;
  pair.lengthSize = bytes[0] & 0x0F;
  pair.deltaSize = bytes[0] >> 4;
  if (pair.lengthSize == 0 || pair.lengthSize > sizeof(int64_t) ||
      pair.deltaSize > sizeof(int64_t) || pair.EncodedSize() >= bytes.size()) {
    return std::nullopt;
  }
  pair.length = DecodeNumber(bytes.subspan(1, pair.lengthSize));
  if (!pair.IsHole()) {
    pair.lcnDelta = DecodeNumber(bytes.subspan(size_t{1} + pair.lengthSize, pair.deltaSize));
  }
  return pair;
}

MappingPair MakeMappingPair(uint64_t length, std::optional<int64_t> lcnDelta) {
  MappingPair pair;
  pair.length = static_cast<int64_t>(length);
  pair.lengthSize = NumberSize(pair.length);
  if (lcnDelta) {
    pair.lcnDelta = *lcnDelta;
    // A distance of 0 still takes one byte, so it is not mistaken for a hole.
    pair.deltaSize = NumberSize(*lcnDelta);
  }
  return pair;
}

void AppendMappingPair(const MappingPair& pair, Bytes& out) {
  // Length 24 with distance 0x5634 is stored as 21 18 34 56.
  out.push_back(static_cast<uint8_t>(pair.deltaSize << 4 | pair.lengthSize));
  AppendNumber(pair.length, pair.lengthSize, out);
  AppendNumber(pair.lcnDelta, pair.deltaSize, out);
}

uint8_t NumberSize(int64_t value) {
  // Room for the sign bit is included: 127 fits 1 byte, 128 needs 2. Complementing gives -128 the
  // width of 127.
  const auto magnitude = static_cast<uint64_t>(value < 0 ? ~value : value);
  const auto size = static_cast<uint8_t>(std::bit_width(magnitude) / 8 + 1);
  return size == 7 ? 8 : size;
}

}  // namespace ntfs
