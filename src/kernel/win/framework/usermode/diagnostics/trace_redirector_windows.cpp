#include "kernel/win/framework/usermode/diagnostics/trace_redirector.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "kernel/win/framework/usermode/diagnostics/log_file.h"
#include "kernel/win/framework/usermode/path.h"

namespace Kernel::UserMode::Diagnostics {
namespace {

constexpr uint32_t kAllLevels = 7;
constexpr std::u16string_view kLevelLetters = u"EWT";

constexpr uint32_t kFileOutput = 1;
constexpr uint32_t kConsoleOutput = 2;
constexpr uint32_t kDebuggerOutput = 4;

constexpr uint32_t kWithTimeStamp = 1;
constexpr uint32_t kWithSourceLocation = 2;

std::u16string LastComponent(std::string_view name) {
  return Widen(name.substr(name.find_last_of("/\\:") + 1));
}

// Measures first, so that a faulty format gives no text instead of an ever larger buffer.
template <class Char>
std::basic_string<Char> Print(int (*measure)(const Char*, va_list),
                              int (*print)(Char*, size_t, const Char*, va_list), const Char* format,
                              va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  std::basic_string<Char> text(std::max(measure(format, copy), 0), Char{});
  va_end(copy);
  print(text.data(), text.size(), format, arguments);
  return text;
}

// A line that cannot be built is dropped: tracing never fails its caller.
template <class Action>
void IgnoreFailure(Action&& action) noexcept {
  try {
    action();
  } catch (...) {
  }
}

}  // namespace

TraceRedirector& TraceRedirector::Instance() {
  static TraceRedirector redirector;
  return redirector;
}

TraceRedirector::~TraceRedirector() {
  IgnoreFailure([this] { EnableFileOutput(false); });
}

void TraceRedirector::Configure(std::u16string_view component, uint32_t build) {
  {
    const std::lock_guard lock(mutex_);
    component_ = component;
    format_ = ReadSetting(component, L"TraceFormat", kWithTimeStamp);
  }
  levelMask_ = ReadSetting(component, L"TraceLevel", kAllLevels);
  outputs_ = ReadSetting(component, L"TraceOutput", kFileOutput);
  EnableFileOutput((outputs_ & kFileOutput) != 0);
  if (build != 0) {
    PrintHeader(build);
  }
}

bool TraceRedirector::IsEnabled(TraceLevel level) const {
  return (levelMask_ >> static_cast<uint32_t>(level) & 1) != 0 &&
         ((outputs_ & (kConsoleOutput | kDebuggerOutput)) != 0 || IsFileOutputEnabled());
}

void TraceRedirector::PrintHeader(uint32_t build) {
  Trace(L"build: %u, process: %u, '%s'\n", build, GetCurrentProcessId(),
        Path::GetModulePath(nullptr).c_str());
  const auto traceTime = [](const SYSTEMTIME& time, const char* zone) {
    Trace("%04hu.%02hu.%02hu %02hu:%02hu:%02hu %s\n", time.wYear, time.wMonth, time.wDay,
          time.wHour, time.wMinute, time.wSecond, zone);
  };
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  traceTime(utc, "UTC");
  if (SYSTEMTIME local; SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    traceTime(local, "LOCAL");
  }
}

void TraceRedirector::AppendPrefix(TraceLevel level, const Common::ErrorSite& site) {
  if ((format_ & kWithTimeStamp) != 0) {
    line_ += u"[" + CurrentTimeStamp() + u"]";
  }
  line_ += u"[" + component_ + u"][" + kLevelLetters[static_cast<size_t>(level)] + u"]";
  if ((format_ & kWithSourceLocation) != 0) {
    line_ += u"[" + LastComponent(site.Function()) + u"()," + LastComponent(site.File()) + u"," +
             FormatDecimal(site.Line()) + u"]";
  }
  line_ += u' ';
}

void TraceRedirector::AppendMessage(const TraceFormat& format, va_list arguments) {
  if (format.wide != nullptr) {
    line_ += AsUtf16(Print(_vscwprintf, _vsnwprintf, format.wide, arguments).c_str());
  } else {
    line_ += Widen(Print(_vscprintf, _vsnprintf, format.narrow, arguments));
  }
}

void TraceRedirector::Write(TraceLevel level, const TraceFormat& format, va_list arguments) {
  const std::lock_guard lock(mutex_);
  line_.clear();
  AppendPrefix(level, format.site);
  AppendMessage(format, arguments);
  if ((outputs_ & kConsoleOutput) != 0) {
    std::fputws(AsWide(line_), stdout);
  }
  if ((outputs_ & kDebuggerOutput) != 0) {
    OutputDebugStringW(AsWide(line_));
  }
  if (file_) {
    WriteToFile(line_);
  }
}

// A surrogate without its other half, as in a path that the host gave, would leave the file
// undecodable; it is written as U+FFFD.
void TraceRedirector::WriteToFile(std::u16string_view line) {
  std::u16string& text = pendingLines_.emplace_back();
  while (!line.empty()) {
    const char32_t codePoint = TakeWellFormedCodePoint(line);
    if (codePoint == u'\n') {
      text += u'\r';
    }
    AppendCodePoint(text, codePoint);
  }
  if (bufferingDepth_ == 0) {
    WritePendingLines();
  }
}

void TraceRedirector::WritePendingLines() {
  for (const std::u16string& line : std::exchange(pendingLines_, {})) {
    WriteToLogFile(file_, line);
  }
}

void TraceRedirector::EnableFileOutput(bool on) {
  const std::lock_guard lock(mutex_);
  WritePendingLines();
  file_.Reset();
  if (on) {
    // A host that exits with the library loaded never reaches the purge at unloading; this one
    // keeps its logs within the settings all the same.
    IgnoreFailure([this] { PurgeLogFiles(component_); });
    file_ = OpenLogFile(component_);
  }
  hasFile_ = static_cast<bool>(file_);
}

void TraceRedirector::BeginBuffering() {
  const std::lock_guard lock(mutex_);
  ++bufferingDepth_;
}

void TraceRedirector::EndBuffering() {
  const std::lock_guard lock(mutex_);
  if (bufferingDepth_ != 0 && --bufferingDepth_ == 0) {
    WritePendingLines();
  }
}

void TraceRedirector::PurgeOldLogs() {
  IgnoreFailure([this] { PurgeLogFiles(component_); });
}

bool IsTraceEnabled(TraceLevel level) {
  return TraceRedirector::Instance().IsEnabled(level);
}

void WriteTrace(TraceLevel level, const TraceFormat* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  IgnoreFailure([&] { TraceRedirector::Instance().Write(level, *format, arguments); });
  va_end(arguments);
}

namespace {

void TraceErrorChain(TraceLevel level, const char* context, const Common::Error& error) noexcept {
  if (IsTraceEnabled(level)) {
    IgnoreFailure([&] {
      // The low byte of each unit; one that is 0 must not end the line early.
      const std::u16string text = error.GetText();
      std::string narrow(text.begin(), text.end());
      std::ranges::replace(narrow, '\0', '?');
      const TraceFormat format("%s: %s\n");
      WriteTrace(level, &format, context, narrow.c_str());
    });
  }
}

}  // namespace

void TRACE_COMMON_ERROR(const char* context, const Common::Error& error) noexcept {
  TraceErrorChain(TraceLevel::Error, context, error);
}

void TraceCommonWarning(const char* context, const Common::Error& error) noexcept {
  TraceErrorChain(TraceLevel::Warning, context, error);
}

TraceFrame::TraceFrame(std::u16string_view component, uint32_t build) {
  TraceRedirector::Instance().Configure(component, build);
}

TraceFrame::~TraceFrame() {
  TraceRedirector::Instance().PurgeOldLogs();
  Trace("End\n");
}

}  // namespace Kernel::UserMode::Diagnostics
