#include "file/windows/winnt_dir.h"

#include <array>

#include "common/scope_exit.h"
#include "file/nt/long_path.h"
#include "file/nt/reparse.h"
#include "file/windows/api_error.h"
#include "file/windows/drive_iterator.h"
#include "file/windows/host_dir.h"
#include "file/windows/net_connections.h"
#include "file/windows/subst_token.h"
#include "file/windows/win32_file.h"

// After windows.h.
#include <winioctl.h>

namespace {

constexpr uint32_t kDefaultSectorSize = 512;
constexpr DWORD kWatchedChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                  FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// The attributes of an optional source, for the length of one operation.
class AcquiredSecurity {
 public:
  explicit AcquiredSecurity(SecurityAttributesSource* source) : source_(source) {
    if (source != nullptr && (attributes_ = source->Acquire(source)) == nullptr) {
      throw MakeError(FileError::OutOfMemory);
    }
  }
  AcquiredSecurity(const AcquiredSecurity&) = delete;
  AcquiredSecurity& operator=(const AcquiredSecurity&) = delete;
  ~AcquiredSecurity() {
    if (attributes_ != nullptr) {
      source_->Release(attributes_);
    }
  }

  SECURITY_ATTRIBUTES* Get() const { return attributes_; }
  DWORD Check() const { return attributes_ != nullptr ? source_->Check(attributes_) : 0; }

  void ThrowIfUnusable() const {
    if (const DWORD error = Check()) {
      SetLastError(error);
      throw MakeWin32Error("GetSecurityAttributes", FileError::AccessDenied);
    }
  }

 private:
  SecurityAttributesSource* source_;
  SECURITY_ATTRIBUTES* attributes_ = nullptr;
};

// A file whose deletion is pending refuses everything until it is gone.
bool HasVanished(const std::u16string& path) {
  return !OpenExisting(path, DELETE, kShareReadWrite, FILE_FLAG_OPEN_REPARSE_POINT) &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

void MakeJunction(const std::u16string& path, ConstByteSpan reparseData) {
  const TokenSubstitutionExecutor identity(path);
  const bool created = CreateDirectoryW(AsWide(path), nullptr);
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw MakeApiError("CreateDirectoryW", path, FileError::Create);
  }
  ScopeExit undo([&] {
    if (created) {
      RemoveDirectoryW(AsWide(path));
    }
  });
  const UniqueHandle directory = OpenExisting(path, GENERIC_WRITE, 0, kOpenEntryItself);
  if (!directory) {
    throw MakeApiError("OpenDirectoryW", path, FileError::Create);
  }
  if (!ControlDevice(directory.Get(), FSCTL_SET_REPARSE_POINT, reparseData)) {
    throw MakeApiError("FSCTL_SET_REPARSE_POINT", path, FileError::Create);
  }
  undo.Dismiss();
}

std::u16string ReadTemporaryPath() {
  std::array<wchar_t, MAX_PATH> buffer{};
  const DWORD length = GetTempPathW(buffer.size(), buffer.data());
  if (length == 0 || length >= buffer.size()) {
    throw MakeWin32Error("GetTempPathW", FileError::Open);
  }
  std::u16string path;
  if (!CombinePath({}, path, AsUtf16(buffer.data()), /*allowStreams=*/false)) {
    throw MakeError(FileError::Open);
  }
  return path;
}

std::u16string ReadCurrentPath() {
  std::array<wchar_t, MAX_PATH + 1> buffer{};
  std::u16string path;
  if (GetCurrentDirectoryW(buffer.size(), buffer.data()) <= MAX_PATH) {
    CombinePath({}, path, AsUtf16(buffer.data()), /*allowStreams=*/false);
  }
  return path;
}

bool IsServerPath(std::u16string_view path) {
  return path.size() >= 4 && path.starts_with(kNetworkPrefix) &&
         path.find(u'\\', kNetworkPrefix.size()) == path.size() - 1;
}

}  // namespace

std::unique_ptr<rio_dir> CreateCurrentDir() {
  std::unique_ptr<rio_dir> dir;
  (void)CaptureError([&] {
    static const std::u16string path = ReadCurrentPath();
    dir = std::make_unique<winnt_dir>(path);
  });
  return dir;
}

std::unique_ptr<rio_dir> CreateRootDir() {
  return std::unique_ptr<rio_dir>(new (std::nothrow) winnt_dir({}));
}

std::u16string winnt_dir::ResolveName(std::u16string_view name, FileError failure,
                                      bool allowStreams, const Common::ErrorSite& site) const {
  std::u16string path;
  if (!MakePath(name, path, allowStreams) || path.empty()) {
    throw MakeError(failure, site);
  }
  return path;
}

std::u16string winnt_dir::MakeLongPath(std::u16string_view name, FileError failure,
                                       bool allowStreams, const Common::ErrorSite& site) const {
  std::u16string path = ResolveName(name, failure, allowStreams, site);
  path.pop_back();
  return AddLongPathPrefix(path);
}

std::u16string winnt_dir::MakeOwnLongPath(FileError failure, const Common::ErrorSite& site) const {
  return AddLongPathPrefix(ResolveName(u".", failure, /*allowStreams=*/false, site));
}

std::u16string winnt_dir::GetVolumeRootPath() const {
  const std::u16string path = MakeOwnLongPath(FileError::Open);
  std::u16string root(path.size() + 1, u'\0');
  Common::Error error;
  const TokenSubstitutionExecutor identity(path, error);
  if (error || !GetVolumePathNameW(AsWide(path), AsWide(root.data()), root.size())) {
    throw MakeError(FileError::Open, error);
  }
  return root.c_str();
}

std::unique_ptr<win32_dir> winnt_dir::OpenWin32Dir(std::u16string_view name) {
  std::u16string path;
  if (!MakePath(name, path, /*allowStreams=*/false)) {
    throw MakeError(FileError::Open);
  }
  return std::make_unique<winnt_dir>(std::move(path));
}

std::unique_ptr<rio_dir> winnt_dir::OpenSpecialDir(SpecialDir id) {
  if (id != SpecialDir::Temporary) {
    return win32_dir::OpenSpecialDir(id);
  }
  return Attempt([&] { return OpenWin32Dir(ReadTemporaryPath()); });
}

UniqueHandle winnt_dir::OpenFile(std::u16string_view name, SecurityAttributesSource* security,
                                 const OpenMode& mode) {
  const bool creates = mode.disposition == CREATE_ALWAYS;
  const FileError failure = creates ? FileError::Create : FileError::Open;
  const std::u16string path = MakeLongPath(name, failure, /*allowStreams=*/true);
  const AcquiredSecurity attributes(security);
  if (attributes.Check() != ERROR_SUCCESS) {
    throw MakeError(FileError::AccessDenied);
  }
  const TokenSubstitutionExecutor identity(path);
  UniqueHandle file(CreateFileW(AsWide(path), mode.access, mode.share, attributes.Get(),
                                mode.disposition, mode.flags, nullptr));
  if (!file) {
    const bool unbuffered = (mode.flags & FILE_FLAG_NO_BUFFERING) != 0;
    const char* creation = unbuffered ? "CreateFileNoCacheW" : "CreateFileW";
    throw MakeApiError(creates ? creation : "OpenFileW", path, failure);
  }
  return file;
}

UniqueChangeHandle winnt_dir::OpenNotification() {
  const std::u16string path = MakeOwnLongPath(FileError::Open);
  const TokenSubstitutionExecutor identity(path);
  UniqueChangeHandle changes(FindFirstChangeNotificationW(AsWide(path), FALSE, kWatchedChanges));
  if (!changes) {
    throw MakeApiError("FindFirstChangeNotificationW", path, FileError::Open);
  }
  return changes;
}

void winnt_dir::SetPassword(const NetworkCredentials& credentials) {
  if (TokenSubstitutionCallback* callback = GetTokenSubstitutionCallback()) {
    const std::u16string path = MakeOwnLongPath(FileError::NotSupported);
    if (!path.starts_with(kLongUncPrefix)) {
      throw MakeError(FileError::NotSupported);
    }
    ThrowIfFailed(callback->SetPassword(path, credentials.userName.value_or(u""),
                                        credentials.password.value_or(u"")));
    return;
  }
  std::u16string root = IsServerPath(Path()) ? Path() : ResolveName(u"\\", FileError::NotSupported);
  root.pop_back();
  ConnectNetworkRoot(root, credentials);
}

int winnt_dir::CompareIdentifiers(const file_identifier* left, const file_identifier* right) {
  const auto nameOf = [](const file_identifier* entry) {
    return std::u16string(entry != nullptr ? entry->Name() : u"");
  };
  return CompareStringW(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, AsWide(nameOf(left)), -1,
                        AsWide(nameOf(right)), -1) -
         CSTR_EQUAL;
}

bool winnt_dir::EqualNamesNoCase(std::u16string_view left, std::u16string_view right) {
  bool equal = left == right;
  if (!equal && left.size() == right.size()) {
    (void)CaptureError([&] {
      std::u16string both = std::u16string(left).append(right);
      CharUpperBuffW(AsWide(both.data()), both.size());
      equal = both.compare(0, left.size(), both, left.size()) == 0;
    });
  }
  return equal;
}

EntryKind winnt_dir::GetDriveKind() {
  EntryKind kind = EntryKind::UnknownDrive;
  (void)CaptureError([&] {
    const std::u16string path = MakeOwnLongPath(FileError::Open);
    Common::Error error;
    const TokenSubstitutionExecutor identity(path, error);
    const UINT type = error ? DRIVE_REMOTE : GetDriveTypeW(AsWide(path));
    kind = DriveKindFromDriveType(
        type != DRIVE_NO_ROOT_DIR ? type : GetDriveTypeW(AsWide(GetVolumeRootPath())));
  });
  return kind;
}

DriveSize winnt_dir::GetDriveSize() {
  return Attempt([&] {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    CallOnPath("GetDiskFreeSpaceExW", MakeOwnLongPath(FileError::Read), FileError::Read,
               [&](LPCWSTR path) { return GetDiskFreeSpaceExW(path, &available, &total, &free); });
    return DriveSize{total.QuadPart, free.QuadPart, available.QuadPart};
  });
}

std::u16string winnt_dir::GetVolumeLabel() {
  return Attempt([&] {
    std::array<wchar_t, MAX_PATH + 1> label{};
    CallOnPath("GetVolumeInformationW", MakeOwnLongPath(FileError::NotSupported), FileError::Read,
               [&](LPCWSTR path) {
                 return GetVolumeInformationW(path, label.data(), label.size(), nullptr, nullptr,
                                              nullptr, nullptr, 0);
               });
    return std::u16string(AsUtf16(label.data()));
  });
}

uint32_t winnt_dir::GetSectorSize() {
  sectorSize_ = kDefaultSectorSize;
  (void)CaptureError([&] {
    DWORD sectorSize = 0;
    const auto ask = [&](const std::u16string& path) {
      DWORD unused = 0;
      return GetDiskFreeSpaceW(AsWide(path), &unused, &sectorSize, &unused, &unused);
    };
    const std::u16string path = MakeOwnLongPath(FileError::Open);
    const TokenSubstitutionExecutor identity(path);
    if ((ask(path) || (GetLastError() == ERROR_DIR_NOT_ROOT && ask(GetVolumeRootPath()))) &&
        sectorSize != 0) {
      sectorSize_ = sectorSize;
    }
  });
  return sectorSize_;
}

void winnt_dir::Remove(std::u16string_view name) {
  Attempt([&] {
    const std::u16string path = MakeLongPath(name, FileError::Remove);
    const TokenSubstitutionExecutor identity(path);
    if (!DeleteFileW(AsWide(path))) {
      const Common::Error error = MakeApiError("DeleteFileW", path, FileError::Remove);
      const bool vanished = error.Is(FileError::AccessDenied) && HasVanished(path);
      throw vanished ? MakeError(FileError::NotFound, error) : error;
    }
  });
}

void winnt_dir::Rename(std::u16string_view oldName, std::u16string_view newName) {
  Attempt([&] {
    std::u16string oldPath;
    std::u16string newPath;
    try {
      oldPath = MakeLongPath(oldName, FileError::Rename);
      newPath = MakeLongPath(newName, FileError::Rename);
    } catch (Common::Error& error) {
      throw error.AddWindowsError(ERROR_INVALID_NAME);
    }
    const TokenSubstitutionExecutor identity(oldPath, newPath);
    if (!MoveFileExW(AsWide(oldPath), AsWide(newPath), MOVEFILE_REPLACE_EXISTING)) {
      throw MakeApiError("MoveFileExW", oldPath, FileError::Rename);
    }
  });
}

// The one change that runs under the thread's own token.
void winnt_dir::CreateHardLink(std::u16string_view linkName, std::u16string_view existingName) {
  Attempt([&] {
    const std::u16string link = MakeLongPath(linkName, FileError::Create);
    const std::u16string existing = MakeLongPath(existingName, FileError::Create);
    if (!CreateHardLinkW(AsWide(link), AsWide(existing), nullptr)) {
      throw MakeApiError("CreateHardLinkW", link, FileError::Create);
    }
  });
}

void winnt_dir::CreateSymLink(std::u16string_view linkName, std::u16string_view target) {
  Attempt([&] {
    const std::u16string link = MakeLongPath(linkName, FileError::Create);
    const auto reparseData = MakeJunctionData(ResolveName(target, FileError::Create));
    if (!reparseData) {
      throw MakeError(FileError::Create);
    }
    MakeJunction(link, *reparseData);
  });
}

void winnt_dir::CreateDir(std::u16string_view name, SecurityAttributesSource* security) {
  Attempt([&] {
    const std::u16string longPath = MakeLongPath(name, FileError::Create);
    const AcquiredSecurity attributes(security);
    attributes.ThrowIfUnusable();
    CallOnPath("CreateDirectoryW", longPath, FileError::Create,
               [&](LPCWSTR path) { return CreateDirectoryW(path, attributes.Get()); });
  });
}

void winnt_dir::RemoveDir(std::u16string_view name) {
  Attempt([&] {
    CallOnPath("RemoveDirectoryW", MakeLongPath(name, FileError::Remove), FileError::Remove,
               [](LPCWSTR path) { return RemoveDirectoryW(path); });
  });
}

void winnt_dir::SetAccessRights(std::u16string_view name, SecurityAttributesSource* security) {
  Attempt([&] {
    const std::u16string longPath = MakeLongPath(name, FileError::Create);
    const AcquiredSecurity attributes(security);
    attributes.ThrowIfUnusable();
    void* descriptor = security != nullptr ? attributes.Get()->lpSecurityDescriptor : nullptr;
    CallOnPath("SetFileSecurityW", longPath, FileError::Write, [&](LPCWSTR path) {
      return SetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor);
    });
  });
}

void winnt_dir::SetDOSAttributes(std::u16string_view name, uint32_t attributes) {
  Attempt([&] {
    CallOnPath("SetFileAttributesW", MakeLongPath(name, FileError::Create), FileError::Write,
               [&](LPCWSTR path) { return SetFileAttributesW(path, attributes); });
  });
}
