// Turns trace calls into lines and sends them to the log file, the console and the debugger.
#pragma once

#include <atomic>
#include <cstdarg>
#include <vector>

#include "common/threads.h"
#include "file/windows/handle.h"
#include "kernel/win/framework/usermode/diagnostics/trace.h"

namespace Kernel::UserMode::Diagnostics {

// Any thread may call it.
class TraceRedirector {
 public:
  static TraceRedirector& Instance();
  ~TraceRedirector();

  // Reads the component's registry settings, opens the log file and, unless `build` is 0, writes
  // the header.
  void Configure(std::u16string_view component, uint32_t build);
  bool IsEnabled(TraceLevel level) const;
  void Write(TraceLevel level, const TraceFormat& format, va_list arguments);

  // Turning it on purges the old files and always starts a new one.
  void EnableFileOutput(bool on);
  bool IsFileOutputEnabled() const { return hasFile_; }
  // Between these, which nest, the file's lines are held in memory.
  void BeginBuffering();
  void EndBuffering();
  // Deletes the files that the retention settings no longer keep; the open one stays.
  void PurgeOldLogs();

 private:
  static void PrintHeader(uint32_t build);
  void AppendPrefix(TraceLevel level, const Common::ErrorSite& site);
  void AppendMessage(const TraceFormat& format, va_list arguments);
  void WriteToFile(std::u16string_view line);
  void WritePendingLines();

  std::atomic<uint32_t> levelMask_ = 0;
  std::atomic<uint32_t> outputs_ = 0;
  std::atomic<bool> hasFile_ = false;

  Common::Mutex mutex_;
  std::u16string component_;
  uint32_t format_ = 0;
  std::u16string line_;
  UniqueHandle file_;
  std::vector<std::u16string> pendingLines_;
  uint32_t bufferingDepth_ = 0;
};

}  // namespace Kernel::UserMode::Diagnostics
