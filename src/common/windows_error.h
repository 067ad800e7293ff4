// Windows build only.
#pragma once

#include "common/file_error.h"

// The error of the system call `function`, which has just failed on this thread: the file error
// that stands for the thread's last Windows error, or else `fallback`, over that Windows error.
[[nodiscard]] Common::Error MakeWin32Error(std::string_view function, FileError fallback,
                                           const Common::ErrorSite& site = {});
