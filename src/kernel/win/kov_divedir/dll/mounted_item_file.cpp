#include "kernel/win/kov_divedir/dll/mounted_item_file.h"

#include <utility>

#include "common/wide_windows.h"
#include "file/windows/win32_file.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"

namespace Kernel::KovDivedir::Dll {
namespace {

using Mount::MountError;

Common::Error LastWindowsError() {
  return Common::Error().AddWindowsErrorAt({}, GetLastError());
}

std::u16string PathOfOpenFile(HANDLE file) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, AsWide(path.data()), static_cast<DWORD>(path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      throw LastWindowsError();
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

}  // namespace

MountedItemFile MountedItemFile::Create(const std::u16string& changesFile, std::string_view strid) {
  MountedItemFile item(Mount::MountedItemPath(changesFile));
  UniqueHandle handle(CreateFileW(AsWide(item.path_), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    item.Keep();
    throw LastWindowsError();
  }
  win32_file file(std::move(handle));
  Mount::WriteMountedItem(file, strid);
  return item;
}

MountedItemFile MountedItemFile::Beside(HANDLE changesFile) {
  return MountedItemFile(Mount::MountedItemPath(PathOfOpenFile(changesFile)));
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
  // The system's code would tell the host that a file of the archive is missing or locked.
  if (!handle) {
    throw Common::Error(Common::ErrorSite(), MountError::BadParameterRecord, u"",
                        {{"Path", path_}, {"SystemCode", uint64_t{GetLastError()}}});
  }
  win32_file file(std::move(handle));
  std::optional<std::string> strid = Mount::ReadMountedItem(file);
  if (!strid) {
    throw Mount::MakePathError(MountError::BadParameterRecord, path_, {});
  }
  return std::move(*strid);
}

}  // namespace Kernel::KovDivedir::Dll
