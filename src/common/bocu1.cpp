// BOCU-1 stores each code point as its difference from a state that follows the current script.
// A difference is a lead byte and up to three trail bytes, which are digits in base 243.
#include <optional>

#include "common/text.h"

namespace {

constexpr int kInitialState = 0x40;
constexpr int kSpace = 0x20;
constexpr int kResetByte = 0xFF;
constexpr int kLastCodePoint = 0x10FFFF;
constexpr int kBase = 243;

// The control characters that may be trail bytes. They are the digits 0 to 19; the bytes above
// the space are the rest.
constexpr std::string_view kControlDigits =
    "\x01\x02\x03\x04\x05\x06\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1C\x1D\x1E\x1F";
constexpr int kDigitToByte = kSpace + 1 - static_cast<int>(kControlDigits.size());

// A run of lead bytes. Its first lead with all digits 0 stands for `firstDifference`.
struct Form {
  int firstLead;
  int trailCount;
  int firstDifference;
};

constexpr Form kForms[] = {
    {0x21, 3, -14536567}, {0x22, 2, -187660}, {0x25, 1, -10513}, {0x50, 0, -64},
    {0xD0, 1, 64},        {0xFB, 2, 10513},   {0xFE, 3, 187660},
};

const Form& LastFormAtMost(int Form::*key, int value) {
  const Form* form = std::end(kForms) - 1;
  while (form->*key > value) {
    --form;
  }
  return *form;
}

int StateAfter(int codePoint) {
  if (codePoint >= 0x3040 && codePoint <= 0x309F) {  // Hiragana
    return 0x3070;
  }
  if (codePoint >= 0x4E00 && codePoint <= 0x9FA5) {  // Unified ideographs
    return 0x7711;
  }
  if (codePoint >= 0xAC00 && codePoint <= 0xD7A3) {  // Hangul
    return 0xC1D1;
  }
  return (codePoint & ~0x7F) + kInitialState;
}

void AppendDifference(std::string& out, int difference) {
  const Form& form = LastFormAtMost(&Form::firstDifference, difference);
  int rest = difference - form.firstDifference;
  std::string bytes(form.trailCount + 1, '\0');
  for (int i = form.trailCount; i > 0; --i) {
    const int digit = rest % kBase;
    rest /= kBase;
    bytes[i] = digit < std::ssize(kControlDigits) ? kControlDigits[digit]
                                                  : static_cast<char>(digit + kDigitToByte);
  }
  bytes[0] = static_cast<char>(form.firstLead + rest);
  out += bytes;
}

// Consumes the trail bytes of `lead`, up to and including one that is not a digit.
std::optional<int> TakeDifference(int lead, std::string_view& bytes) {
  const Form& form = LastFormAtMost(&Form::firstLead, lead);
  int value = lead - form.firstLead;
  for (int i = 0; i < form.trailCount; ++i) {
    if (bytes.empty()) {
      return std::nullopt;
    }
    const int trail = static_cast<uint8_t>(bytes[0]);
    const size_t digit = trail > kSpace ? trail - kDigitToByte : kControlDigits.find(bytes[0]);
    bytes.remove_prefix(1);
    if (digit == std::string_view::npos) {
      return std::nullopt;
    }
    value = value * kBase + static_cast<int>(digit);
  }
  return form.firstDifference + value;
}

}  // namespace

std::string EncodeBocu1(std::u16string_view text) {
  std::string out;
  int state = kInitialState;
  for (const int unit : UpToNul(text)) {
    if (unit <= kSpace) {
      out += static_cast<char>(unit);
      state = unit == kSpace ? state : kInitialState;
    } else {
      AppendDifference(out, unit - state);
      state = StateAfter(unit);
    }
  }
  return out;
}

bool DecodeBocu1(std::u16string& out, std::string_view bytes) {
  bytes = UpToNul(bytes);
  out.clear();
  bool wellFormed = true;
  int state = kInitialState;
  while (!bytes.empty()) {
    const int lead = static_cast<uint8_t>(bytes[0]);
    bytes.remove_prefix(1);
    if (lead <= kSpace) {
      out += static_cast<char16_t>(lead);
      state = lead == kSpace ? state : kInitialState;
    } else if (lead == kResetByte) {
      state = kInitialState;
    } else if (const auto difference = TakeDifference(lead, bytes);
               difference && state + *difference >= 0 && state + *difference <= kLastCodePoint) {
      AppendCodePoint(out, state + *difference);
      state = StateAfter(state + *difference);
    } else {
      wellFormed = false;
      state = kInitialState;
    }
  }
  return wellFormed;
}
