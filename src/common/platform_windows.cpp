#include "common/platform.h"

#include <windows.h>

#include <ntsecapi.h>

#include "common/clock.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "common/wide_windows.h"
#include "common/windows_error.h"

namespace {

bool MapCase(std::u16string& text, DWORD mapping) {
  if (text.empty()) {
    return true;
  }
  std::u16string mapped(text.size(), u'\0');
  const int length = static_cast<int>(text.size());
  if (LCMapStringW(LOCALE_NEUTRAL, mapping, AsWide(text), length, AsWide(mapped.data()), length) ==
      0) {
    return false;
  }
  text = std::move(mapped);
  return true;
}

}  // namespace

std::u16string Common::platform::SystemMessage(uint32_t result) {
  // No arguments are supplied, so a message's inserts must stay as they are.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if ((result & kNtStatusFacilityBit) != 0) {
    result &= ~kNtStatusFacilityBit;
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    module = GetModuleHandleW(L"NTDLL.DLL");
  }
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(flags, module, result, LANG_SYSTEM_DEFAULT,
                                      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  const ScopeExit free([&] { LocalFree(message); });
  return length == 0 ? std::u16string() : std::u16string(AsUtf16(message), length);
}

bool Common::platform::SystemRandomBytes(ByteSpan buffer) {
  return buffer.size() <= MAXDWORD &&
         RtlGenRandom(buffer.data(), static_cast<ULONG>(buffer.size()));
}

Common::Error MakeWin32Error(std::string_view function, FileError fallback,
                             const Common::ErrorSite& site) {
  const DWORD windowsCode = GetLastError();
  const FileError code = MapWindowsError(windowsCode, fallback);
  return Common::Error(site, code, MessageOf(code), {{"function", function}})
      .AddWindowsError(windowsCode);
}

bool OemToUnicode(std::u16string& out, std::string_view text) {
  text = UpToNul(text);
  const int length = static_cast<int>(text.size());
  out.resize(text.size());
  if (!text.empty()) {
    out.resize(MultiByteToWideChar(CP_OEMCP, 0, text.data(), length, AsWide(out.data()), length));
  }
  return out.empty() == text.empty();
}

bool UnicodeToOem(std::string& out, std::u16string_view text) {
  text = UpToNul(text);
  const int length = static_cast<int>(text.size());
  out.resize(2 * text.size());
  if (!text.empty()) {
    out.resize(WideCharToMultiByte(CP_OEMCP, 0, AsWide(text.data()), length, out.data(), 2 * length,
                                   nullptr, nullptr));
  }
  return out.empty() == text.empty();
}

bool ToLower(std::u16string& text) {
  return MapCase(text, LCMAP_LOWERCASE);
}

bool ToUpper(std::u16string& text) {
  return MapCase(text, LCMAP_UPPERCASE);
}

int64_t GetTimeZoneBiasMs() {
  TIME_ZONE_INFORMATION zone{};
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD:
      return (zone.Bias + zone.StandardBias) * kMsPerMinute;
    case TIME_ZONE_ID_DAYLIGHT:
      return (zone.Bias + zone.DaylightBias) * kMsPerMinute;
    case TIME_ZONE_ID_UNKNOWN:
      return zone.Bias * kMsPerMinute;
    default:
      return 0;
  }
}
