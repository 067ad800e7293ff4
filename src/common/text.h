// Conversions between the text encodings that the library meets.
//
// Every conversion stops at the first NUL of its input. Those that answer a bool replace `out` and
// say whether the input was well formed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The part of a text before its first NUL.
template <class Char>
constexpr std::basic_string_view<Char> UpToNul(std::basic_string_view<Char> text) {
  return text.substr(0, text.find(Char{}));
}

// A malformed byte becomes U+FFFD. Overlong forms and surrogates pass through.
bool Utf8ToUtf16(std::u16string& out, std::string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Never fails: an unpaired surrogate becomes three bytes, which derived keys depend on.
std::string Utf16ToUtf8(std::u16string_view text);

// The system's OEM code page; page 437 in the native build. A failure leaves `out` empty.
bool OemToUnicode(std::u16string& out, std::string_view text);
bool UnicodeToOem(std::string& out, std::u16string_view text);

// The system's case mapping, unit for unit. A failure leaves the text as it was.
bool ToLower(std::u16string& text);
bool ToUpper(std::u16string& text);

// BOCU-1 (Unicode Technical Note 6). The encoder takes each UTF-16 unit for a code point, which
// stored image lists depend on; the decoder accepts the whole standard.
std::string EncodeBocu1(std::u16string_view text);
bool DecodeBocu1(std::u16string& out, std::string_view bytes);

// Each byte as the unit of the same value.
std::u16string Widen(std::string_view text);

std::u16string FormatDecimal(uint64_t value);

// "0x" and lower-case digits without leading zeros.
std::u16string FormatHex(uint64_t value);

// One unit, or a surrogate pair above U+FFFF.
void AppendCodePoint(std::u16string& text, char32_t codePoint);

// Removes the first code point from the text, which must not be empty, and answers it. A surrogate
// without its other half is taken as it is.
char32_t TakeCodePoint(std::u16string_view& text);

// As TakeCodePoint, but a surrogate without its other half is answered as U+FFFD, so that what is
// built of the answers is well-formed UTF-16.
char32_t TakeWellFormedCodePoint(std::u16string_view& text);
