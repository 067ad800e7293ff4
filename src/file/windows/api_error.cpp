#include "file/windows/api_error.h"

#include "file/windows/nt_api.h"

Common::Error MakeApiError(std::string_view function, std::u16string_view path, FileError fallback,
                           const Common::ErrorSite& site) {
  const DWORD windowsCode = GetLastError();
  const FileError code = MapWindowsError(windowsCode, fallback);
  return Common::Error(site, code, MessageOf(code), {{"function", function}, {"path", path}})
      .AddWindowsError(windowsCode);
}

Common::Error MakeNtApiError(std::string_view function, std::u16string_view path,
                             FileError fallback, int32_t status, const Common::ErrorSite& site) {
  const DWORD windowsCode = SetLastErrorFromStatus(status);
  Common::Error error = MakeApiError(function, path, fallback, site);
  if (windowsCode == ERROR_MR_MID_NOT_FOUND) {
    error.AddNTStatus(status);
  }
  return error;
}

Common::Error MakeErrorWithLastError(FileError code, const Common::ErrorSite& site) {
  const DWORD windowsCode = GetLastError();
  return MakeError(code, site).AddWindowsError(windowsCode);
}
