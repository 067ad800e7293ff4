// A component's log files and registry settings. Failures go only to the debugger.
#pragma once

#include <cstdint>
#include <string>

#include "file/windows/handle.h"

namespace Kernel::UserMode::Diagnostics {

// A REG_DWORD value of the component's key, or `fallback`.
uint32_t ReadSetting(std::u16string_view component, const wchar_t* name, uint32_t fallback);

// UTC, as in 20261226-173234-005.
std::u16string CurrentTimeStamp();

// A new file that holds only the byte-order mark; empty when there can be none.
UniqueHandle OpenLogFile(std::u16string_view component);
bool WriteToLogFile(const UniqueHandle& file, std::u16string_view text);

// Deletes what the retention settings no longer keep. Throws when the folder cannot be listed.
void PurgeLogFiles(std::u16string_view component);

}  // namespace Kernel::UserMode::Diagnostics
