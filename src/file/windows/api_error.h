// Errors of failed system calls. All makers read the thread's last error.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/file_error.h"
#include "common/windows_error.h"

// MakeWin32Error with the field "path" as well.
[[nodiscard]] Common::Error MakeApiError(std::string_view function, std::u16string_view path,
                                         FileError fallback, const Common::ErrorSite& site = {});

// The same for a native status. One that has no Win32 counterpart is the cause itself.
[[nodiscard]] Common::Error MakeNtApiError(std::string_view function, std::u16string_view path,
                                           FileError fallback, int32_t status,
                                           const Common::ErrorSite& site = {});

// `code` whatever the last error is, with that error as the cause.
[[nodiscard]] Common::Error MakeErrorWithLastError(FileError code,
                                                   const Common::ErrorSite& site = {});
