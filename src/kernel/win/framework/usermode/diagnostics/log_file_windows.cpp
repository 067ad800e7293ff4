#include "kernel/win/framework/usermode/diagnostics/log_file.h"

#include <versionhelpers.h>

#include <cstdio>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/file_error.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "kernel/win/framework/usermode/diagnostics/log_retention.h"

namespace Kernel::UserMode::Diagnostics {
namespace {

constexpr uint32_t kDefaultExpiryDays = 30;
constexpr uint32_t kDefaultSizeLimitMiB = 10;
// Names that one time stamp gives: the plain one, then those with "-2" and on.
constexpr uint32_t kNamesPerTimeStamp = 1000;
constexpr std::u16string_view kMakerFolder = u"\\Quorvix\\";

void TellDebugger(const std::u16string& text) {
  OutputDebugStringW(AsWide(text));
}

// Empty when the environment cannot be expanded.
std::u16string LogFolder(std::u16string_view component) {
  const std::u16string pattern = u"%ALLUSERSPROFILE%" + std::u16string(kMakerFolder);
  std::u16string folder;
  DWORD size = MAX_PATH;
  while (size > folder.size()) {
    folder.resize(size);
    size = ExpandEnvironmentStringsW(AsWide(pattern), AsWide(folder.data()), size);
  }
  if (size == 0) {
    return {};
  }
  folder.resize(size - 1);
  std::u16string initial(component.substr(0, 1));
  ToUpper(initial);
  folder.append(initial).append(component.substr(initial.size())).append(u"Logs\\");

  constexpr std::u16string_view kApplicationData = u"\\Application Data";
  if (!IsWindowsVistaOrGreater() && folder.find(kApplicationData) == folder.npos) {
    folder.insert(folder.find(kMakerFolder), kApplicationData);
  }
  return folder;
}

// Only below a drive letter.
bool CreateFolderPath(std::u16string_view path) {
  std::u16string folder;
  while (!path.empty()) {
    const std::u16string_view piece = path.substr(0, path.find_first_of(u"\\/"));
    path.remove_prefix(std::min(piece.size() + 1, path.size()));
    if (piece.empty()) {
      continue;
    }
    if (folder.empty()) {
      if (piece.size() != 2 || piece[1] != u':') {
        return false;
      }
      folder = piece;
    } else if (!CreateDirectoryW(AsWide(folder.append(u"\\").append(piece)), nullptr) &&
               GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return !folder.empty();
}

[[noreturn]] void ThrowListingError(const char* text, const Common::ErrorSite& site = {}) {
  const DWORD code = GetLastError();
  throw Common::Error(site, FileError::Read, text).AddWindowsError(code);
}

std::vector<LogFileRecord> ListLogFiles(const std::u16string& folder,
                                        std::u16string_view component) {
  WIN32_FIND_DATAW entry;
  const HANDLE search =
      FindFirstFileW(AsWide(folder + std::u16string(component) + u"*.log"), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
      return {};
    }
    ThrowListingError("Failed to acquire the log files");
  }
  const ScopeExit close([search] { FindClose(search); });
  std::vector<LogFileRecord> files;
  do {
    const FILETIME& created = entry.ftCreationTime;
    files.push_back({folder + AsUtf16(entry.cFileName),
                     uint64_t{entry.nFileSizeHigh} << 32 | entry.nFileSizeLow,
                     uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime});
  } while (FindNextFileW(search, &entry));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    ThrowListingError("Continues the file search failed");
  }
  return files;
}

}  // namespace

uint32_t ReadSetting(std::u16string_view component, const wchar_t* name, uint32_t fallback) {
  const std::u16string path = std::u16string(u"SOFTWARE").append(kMakerFolder).append(component);
  HKEY key = nullptr;
  if (RegOpenKeyW(HKEY_LOCAL_MACHINE, AsWide(path), &key) != ERROR_SUCCESS) {
    return fallback;
  }
  const ScopeExit close([key] { RegCloseKey(key); });
  DWORD type = REG_NONE;
  uint32_t value = 0;
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, AsWritableBytes(value).data(), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD ? value : fallback;
}

std::u16string CurrentTimeStamp() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[48];
  std::snprintf(text, sizeof(text), "%04hu%02hu%02hu-%02hu%02hu%02hu-%03hu", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return Widen(text);
}

UniqueHandle OpenLogFile(std::u16string_view component) {
  const std::u16string folder = LogFolder(component);
  if (!CreateFolderPath(folder)) {
    return {};
  }
  // Hosts that load the library in the same millisecond, or one that loads it again, meet the same
  // name; each loading still gets a file of its own.
  const std::u16string stem = folder + std::u16string(component) + u"-" + CurrentTimeStamp();
  for (uint32_t attempt = 1; attempt <= kNamesPerTimeStamp; ++attempt) {
    const std::u16string name =
        stem + (attempt == 1 ? u"" : u"-" + FormatDecimal(attempt)) + u".log";
    if (name.size() > MAX_PATH) {
      return {};
    }
    UniqueHandle file(CreateFileW(AsWide(name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS && attempt < kNamesPerTimeStamp) {
        continue;
      }
      TellDebugger(u"Creation new file: " + name + u" , error: " + FormatDecimal(code));
      return {};
    }
    if (!WriteToLogFile(file, u"\uFEFF")) {
      TellDebugger(u"Can't append byte order mark");
      return {};
    }
    return file;
  }
  return {};
}

bool WriteToLogFile(const UniqueHandle& file, std::u16string_view text) {
  const auto size = static_cast<DWORD>(ElementBytes(text).size());
  DWORD written = 0;
  if (!WriteFile(file.Get(), text.data(), size, &written, nullptr)) {
    const DWORD code = GetLastError();
    TellDebugger(u"Write operation failed, error: " + FormatDecimal(code));
    return false;
  }
  if (written != size) {
    TellDebugger(u"Write operation failed, error: " + FormatDecimal(written) +
                 u"(written bytes) != " + FormatDecimal(size) + u"(bytes to write)");
  }
  return written == size;
}

void PurgeLogFiles(std::u16string_view component) {
  const std::u16string folder = LogFolder(component);
  // Without a folder the pattern would match files in the host's current directory.
  if (folder.empty()) {
    return;
  }
  const LogRetention retention{
      .expiryDays = ReadSetting(component, L"LogExpiredPeriodInDays", kDefaultExpiryDays),
      .sizeLimit = ReadSetting(component, L"LogMaxSizeInMb", kDefaultSizeLimitMiB) * kMiB,
      .now = MsToNtTime(GetCurrentTimeMs())};
  for (const std::u16string& path : retention.FilesToDelete(ListLogFiles(folder, component))) {
    DeleteFileW(AsWide(path));
  }
}

}  // namespace Kernel::UserMode::Diagnostics
