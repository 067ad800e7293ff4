/*
 * Produces repeatable test data from a seed and converts between bytes, text and hexadecimal. The
 * byte makers draw their numbers from TestRandom, so equal sizes and seeds give equal content.
 */
#include "support/data.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

uint64_t TestRandom::Next() {
  // A counter, scrambled by multiplying with odd numbers and folding the high half down.
  uint64_t value = state_ += 0x9E3779B97F4A7C15;
  // Each step can be undone, so different counter values never give the same result.
  value = (value ^ value >> 32) * 0xD6E8FEB86659FD93;
  value = (value ^ value >> 32) * 0xD6E8FEB86659FD93;
  return value ^ value >> 32;
}

void TestRandom::Fill(ByteSpan bytes) {
  uint8_t* next = bytes.data();
  for (size_t words = bytes.size() / 8; words > 0; --words, next += 8) {
    const uint64_t word = Next();
    __builtin_memcpy(next, &word, 8);
  }
  // Drawn even if no bytes are left over: 16 bytes use up three numbers, just as 20 do. Skipping
  // it would change whatever the same generator yields next.
  const uint64_t last = Next();
  CopyBytes(bytes.last(bytes.size() % 8), AsBytes(last).first(bytes.size() % 8));
}

Bytes RandomBytes(size_t size, uint64_t seed) {
  Bytes bytes(size);
  TestRandom(seed).Fill(bytes);
  return bytes;
}

Bytes CompressibleBytes(size_t size, uint64_t seed) {
  constexpr size_t kWordSize = 8;
  constexpr size_t kWordCount = 512;
  // The inverted seed keeps the vocabulary apart from the numbers that pick the words below. There
  // are 512 words of 8 letters, so 8 bytes of output carry only 9 bits of choice.
  Bytes words = RandomBytes(kWordSize * kWordCount, ~seed);
  for (uint8_t& letter : words) {
    letter = 'a' + letter % 26;
  }
  TestRandom random(seed);
  Bytes bytes(size);
  for (size_t offset = 0; offset < size; offset += kWordSize) {
    __builtin_memcpy(bytes.data() + offset, words.data() + kWordSize * random.Below(kWordCount),
                     std::min(kWordSize, size - offset));
  }
  return bytes;
}

Bytes ToBytes(std::string_view text) {
  return {text.begin(), text.end()};
}

Bytes Joined(std::initializer_list<ConstByteSpan> parts) {
  Bytes whole;
  for (const ConstByteSpan part : parts) {
    Append(whole, part);
  }
  return whole;
}

Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  bool high = true;
  for (const char character : hex) {
    const size_t digit = kHexDigits.find(static_cast<char>(std::tolower(character)));
    if (digit == std::string_view::npos) {
      // Leaves `high` alone, so a pair may be split by a separator: "a b" gives one byte, ab.
      continue;
    }
    if (high) {
      // An odd last digit stays a high half: "abc" gives ab c0.
      bytes.push_back(static_cast<uint8_t>(digit << 4));
    } else {
      bytes.back() |= static_cast<uint8_t>(digit);
    }
    high = !high;
  }
  return bytes;
}

std::string ToHex(ConstByteSpan bytes) {
  std::string hex;
  for (const uint8_t byte : bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 15];
  }
  return hex;
}

std::string Describe(const Common::Error& error) {
  return Utf16ToUtf8(error.GetText());
}
