#include "common/platform.h"

#include <locale.h>
#include <sys/random.h>
#include <wctype.h>

#include <ctime>

#include "common/clock.h"
#include "common/text.h"

namespace {

constexpr char16_t kFirstNonAscii = 0x80;

constexpr std::u16string_view kCodePage437UpperHalf =
    u"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC"
    u"\u00C4\u00C5\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2"
    u"\u00A3\u00A5\u20A7\u0192\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310"
    u"\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556"
    u"\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510\u2514\u2534\u252C\u251C\u2500\u253C"
    u"\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567\u2568\u2564\u2565\u2559"
    u"\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580\u03B1\u00DF"
    u"\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229"
    u"\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2"
    u"\u25A0\u00A0";

bool MapCase(std::u16string& text, wint_t (*map)(wint_t, locale_t)) {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (locale == nullptr) {
    return text.empty();
  }
  for (char16_t& unit : text) {
    // Windows never maps a letter outside ASCII, such as the dotless i, into it.
    const wint_t mapped = map(unit, locale);
    if ((mapped < kFirstNonAscii) == (unit < kFirstNonAscii)) {
      unit = static_cast<char16_t>(mapped);
    }
  }
  return true;
}

}  // namespace

std::u16string Common::platform::SystemMessage(uint32_t) {
  return {};
}

bool Common::platform::SystemRandomBytes(ByteSpan buffer) {
  while (!buffer.empty()) {
    const ssize_t count = getrandom(buffer.data(), buffer.size(), 0);
    if (count <= 0) {
      return false;
    }
    buffer = buffer.subspan(count);
  }
  return true;
}

bool OemToUnicode(std::u16string& out, std::string_view text) {
  out = Widen(UpToNul(text));
  for (char16_t& unit : out) {
    if (unit >= kFirstNonAscii) {
      unit = kCodePage437UpperHalf[unit - kFirstNonAscii];
    }
  }
  return true;
}

bool UnicodeToOem(std::string& out, std::u16string_view text) {
  out.clear();
  for (const char16_t unit : UpToNul(text)) {
    if (unit < kFirstNonAscii) {
      out += static_cast<char>(unit);
    } else {
      const size_t index = kCodePage437UpperHalf.find(unit);
      out += index == std::u16string_view::npos ? '?' : static_cast<char>(kFirstNonAscii + index);
    }
  }
  return true;
}

bool ToLower(std::u16string& text) {
  return MapCase(text, towlower_l);
}

bool ToUpper(std::u16string& text) {
  return MapCase(text, towupper_l);
}

int64_t GetTimeZoneBiasMs() {
  const time_t now = time(nullptr);
  tm local{};
  return localtime_r(&now, &local) != nullptr ? -local.tm_gmtoff * kMsPerSecond : 0;
}
