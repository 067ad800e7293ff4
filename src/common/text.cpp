#include "common/text.h"

#include <charconv>
#include <optional>

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char16_t kHighSurrogates = 0xD800;
constexpr char16_t kLowSurrogates = 0xDC00;
// Past the low surrogates.
constexpr char32_t kSurrogatesEnd = 0xE000;

// The lowest code point that needs a sequence of this many bytes.
constexpr char32_t kUtf8Minimum[] = {0, 0, 0x80, 0x800, kFirstSupplementary};

struct Utf8Sequence {
  char32_t value;
  size_t length;
};

std::optional<Utf8Sequence> ReadUtf8Sequence(std::string_view text) {
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) {
    return Utf8Sequence{lead, 1};
  }
  const size_t length = lead >= 0xF8   ? 0
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 0;
  if (length == 0 || length > text.size()) {
    return std::nullopt;
  }
  char32_t value = lead & (0x7F >> length);
  for (const char follower : text.substr(1, length - 1)) {
    if ((follower & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = value << 6 | (follower & 0x3F);
  }
  if (value > kLastCodePoint) {
    return std::nullopt;
  }
  return Utf8Sequence{value, length};
}

void AppendUtf8(std::string& out, char32_t value) {
  if (value < kUtf8Minimum[2]) {
    out += static_cast<char>(value);
    return;
  }
  const int length = value < kUtf8Minimum[3] ? 2 : value < kUtf8Minimum[4] ? 3 : 4;
  out += static_cast<char>(0xFF00 >> length | value >> 6 * (length - 1));
  for (int shift = 6 * (length - 2); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | (value >> shift & 0x3F));
  }
}

bool IsSurrogate(char16_t unit, char16_t half) {
  return (unit & 0xFC00) == half;
}

std::u16string FormatNumber(uint64_t value, int base) {
  char digits[20];
  return Widen({digits, std::to_chars(digits, digits + sizeof(digits), value, base).ptr});
}

}  // namespace

void AppendCodePoint(std::u16string& text, char32_t codePoint) {
  if (codePoint < kFirstSupplementary) {
    text += static_cast<char16_t>(codePoint);
  } else {
    text += static_cast<char16_t>(kHighSurrogates + ((codePoint - kFirstSupplementary) >> 10));
    text += static_cast<char16_t>(kLowSurrogates + (codePoint & 0x3FF));
  }
}

char32_t TakeCodePoint(std::u16string_view& text) {
  const char32_t unit = text.front();
  text.remove_prefix(1);
  if (!IsSurrogate(static_cast<char16_t>(unit), kHighSurrogates) || text.empty() ||
      !IsSurrogate(text.front(), kLowSurrogates)) {
    return unit;
  }
  const char32_t low = text.front();
  text.remove_prefix(1);
  return kFirstSupplementary + ((unit - kHighSurrogates) << 10) + (low - kLowSurrogates);
}

char32_t TakeWellFormedCodePoint(std::u16string_view& text) {
  const char32_t codePoint = TakeCodePoint(text);
  return codePoint >= kHighSurrogates && codePoint < kSurrogatesEnd ? kReplacementCharacter
                                                                    : codePoint;
}

bool Utf8ToUtf16(std::u16string& out, std::string_view text) {
  text = UpToNul(text);
  out.clear();
  out.reserve(text.size());
  bool wellFormed = true;
  while (!text.empty()) {
    const auto sequence = ReadUtf8Sequence(text);
    wellFormed = wellFormed && sequence && sequence->value >= kUtf8Minimum[sequence->length];
    AppendCodePoint(out, sequence ? sequence->value : kReplacementCharacter);
    text.remove_prefix(sequence ? sequence->length : 1);
  }
  return wellFormed;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  Utf8ToUtf16(out, text);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  text = UpToNul(text);
  std::string out;
  // Never reallocating leaves no stray copy of a password behind.
  out.reserve(3 * text.size());
  while (!text.empty()) {
    AppendUtf8(out, TakeCodePoint(text));
  }
  return out;
}

std::u16string Widen(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (const char character : text) {
    wide += static_cast<char16_t>(static_cast<uint8_t>(character));
  }
  return wide;
}

std::u16string FormatDecimal(uint64_t value) {
  return FormatNumber(value, 10);
}

std::u16string FormatHex(uint64_t value) {
  return u"0x" + FormatNumber(value, 16);
}
