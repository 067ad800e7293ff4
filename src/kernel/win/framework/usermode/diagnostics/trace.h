// The trace log, as its call sites see it. Windows build only.
//
// Formats are narrow or wide printf formats in Microsoft's dialect; a format with a UTF-16 argument
// should be wide. Tracing never fails its caller.
#pragma once

#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace Kernel::UserMode::Diagnostics {

enum class TraceLevel : uint32_t { Error = 0, Warning = 1, Trace = 2 };

// A format and the place where it was written.
struct TraceFormat {
  TraceFormat(const char* text, const Common::ErrorSite& site = {}) : narrow(text), site(site) {}
  TraceFormat(const wchar_t* text, const Common::ErrorSite& site = {}) : wide(text), site(site) {}

  const char* narrow = nullptr;
  const wchar_t* wide = nullptr;
  Common::ErrorSite site;
};

bool IsTraceEnabled(TraceLevel level);
void WriteTrace(TraceLevel level, const TraceFormat* format, ...) noexcept;

template <TraceLevel Level = TraceLevel::Trace, class... Arguments>
void Trace(const TraceFormat& format, Arguments... arguments) {
  static_assert((std::is_scalar_v<Arguments> && ...), "printf takes numbers and pointers.");
  if (IsTraceEnabled(Level)) {
    WriteTrace(Level, &format, arguments...);
  }
}

template <class... Arguments>
void TraceWarning(const TraceFormat& format, Arguments... arguments) {
  Trace<TraceLevel::Warning>(format, arguments...);
}

template <class... Arguments>
void TraceError(const TraceFormat& format, Arguments... arguments) {
  Trace<TraceLevel::Error>(format, arguments...);
}

// The context and the error's whole chain, at level Error.
void TRACE_COMMON_ERROR(const char* context, const Common::Error& error) noexcept;
// The same at level Warning, for a failure that the caller goes on after.
void TraceCommonWarning(const char* context, const Common::Error& error) noexcept;

// Nothing is traced before this registers a component. Its end purges the old log files.
class TraceFrame {
 public:
  TraceFrame(std::u16string_view component, uint32_t build);
  TraceFrame(const TraceFrame&) = delete;
  TraceFrame& operator=(const TraceFrame&) = delete;
  ~TraceFrame();
};

}  // namespace Kernel::UserMode::Diagnostics
