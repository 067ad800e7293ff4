#include "kernel/win/kov_divedir/dll/mounted_item_file.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/wide_windows.h"
#include "file/nt/long_path.h"
#include "file/windows/win32_file.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"

namespace Kernel::KovDivedir::Dll {
namespace {

using Mount::MountError;

Common::Error LastWindowsError() {
  return Common::Error().AddWindowsErrorAt({}, GetLastError());
}

// A mounted item that cannot be reached says where it was looked for and what the system answered,
// but not as the system's code: that would tell the host that a file of the archive is missing or
// locked.
[[noreturn]] void ThrowUnreachable(std::u16string_view path, DWORD systemCode) {
  throw Common::Error(Common::ErrorSite(), MountError::BadParameterRecord, u"",
                      {{"Path", path}, {"SystemCode", uint64_t{systemCode}}});
}

// The path of the open file in one form; none, with the system's code in `code`, when the system
// cannot name the file so.
std::optional<std::u16string> PathOfOpenFile(HANDLE file, DWORD form, DWORD& code) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        file, AsWide(path.data()), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | form);
    if (length == 0) {
      code = GetLastError();
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// The paths of the open file in each form that the system gives, in the long form that reaches it
// whatever its length; none, with the system's code in `code`, when the system cannot name the
// file at all. The mount manager names only the volumes that it knows; the device's name reaches
// every other one, such as a RAM disk or a volume without a letter.
std::vector<std::u16string> PathsOfOpenFile(HANDLE file, DWORD& code) {
  std::vector<std::u16string> paths;
  for (const DWORD form : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
    if (const auto path = PathOfOpenFile(file, form, code)) {
      paths.push_back(AddLongPathPrefix(*path));
    }
  }
  if (const auto path = PathOfOpenFile(file, VOLUME_NAME_NT, code)) {
    paths.push_back(std::u16string(kGlobalRootPrefix) + *path);
  }
  return paths;
}

// A name that the system gives need not open: one by the volume's GUID, say, on a volume that is
// known only by its letter. None, with the system's code in `code`, when the file is under none.
std::optional<std::u16string> FindBeside(const std::vector<std::u16string>& changesFilePaths,
                                         DWORD& code) {
  for (const std::u16string& changesFile : changesFilePaths) {
    std::u16string path = Mount::MountedItemPath(changesFile);
    if (GetFileAttributesW(AsWide(path)) != INVALID_FILE_ATTRIBUTES) {
      return path;
    }
    code = GetLastError();
  }
  return std::nullopt;
}

}  // namespace

MountedItemFile MountedItemFile::Create(const std::u16string& changesFile, std::string_view strid) {
  // Its name is longer than that of the changes file, which may just have fitted the short form.
  std::u16string path = AddLongPathPrefix(Mount::MountedItemPath(changesFile));
  UniqueHandle handle(CreateFileW(AsWide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    throw Mount::MakePathError(MountError::LowerLayer, path, LastWindowsError());
  }
  MountedItemFile item(std::move(path));
  win32_file file(std::move(handle));
  Mount::WriteMountedItem(file, strid);
  return item;
}

MountedItemFile MountedItemFile::Beside(HANDLE changesFile) {
  DWORD code = ERROR_SUCCESS;
  const std::vector<std::u16string> paths = PathsOfOpenFile(changesFile, code);
  if (paths.empty()) {
    // The path within its volume is all that is left to tell where the file was.
    DWORD ignored = ERROR_SUCCESS;
    ThrowUnreachable(PathOfOpenFile(changesFile, VOLUME_NAME_NONE, ignored).value_or(u""), code);
  }
  return MountedItemFile(FindBeside(paths, code).value_or(Mount::MountedItemPath(paths.front())));
}

void MountedItemFile::RequireFoundBeside(HANDLE changesFile) const {
  DWORD code = ERROR_SUCCESS;
  if (FindBeside(PathsOfOpenFile(changesFile, code), code)) {
    return;
  }
  Common::Error error(Common::ErrorSite(), MountError::LowerLayer, u"",
                      {{"Path", path_}, {"SystemCode", uint64_t{code}}});
  // Wine answers so for every name of 264 characters or more, whatever the buffer: the name is
  // too long for the system to give back.
  if (code == ERROR_MORE_DATA || code == ERROR_INSUFFICIENT_BUFFER) {
    code = ERROR_FILENAME_EXCED_RANGE;
  }
  // A failure that the system gives no code for is a general one; any code the library made up
  // would tell the host of a fault that is not there.
  if (code != ERROR_SUCCESS) {
    error.AddWindowsError(code);
  }
  throw error;
}

MountedItemFile::MountedItemFile(MountedItemFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

MountedItemFile::~MountedItemFile() {
  if (!path_.empty()) {
    DeleteFileW(AsWide(path_));
  }
}

std::string MountedItemFile::Read() const {
  UniqueHandle handle(CreateFileW(AsWide(path_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    ThrowUnreachable(path_, GetLastError());
  }
  win32_file file(std::move(handle));
  std::optional<std::string> strid = Mount::ReadMountedItem(file);
  if (!strid) {
    throw Mount::MakePathError(MountError::BadParameterRecord, path_, {});
  }
  return std::move(*strid);
}

}  // namespace Kernel::KovDivedir::Dll
