#include "file/windows/win32_dir.h"

#include "file/windows/api_error.h"
#include "file/windows/change_notification.h"
#include "file/windows/host_dir.h"
#include "file/windows/net_connections.h"
#include "file/windows/security.h"
#include "file/windows/thread_settings.h"
#include "file/windows/win32_file.h"

// After windows.h.
#include <winioctl.h>

namespace {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

DWORD ShareMode(DWORD access, bool share) {
  if (share) {
    return kShareAll;
  }
  return (access & GENERIC_WRITE) != 0 ? 0 : FILE_SHARE_READ;
}

DWORD DispositionOf(NoCacheMode mode) {
  switch (mode) {
    case NoCacheMode::CreateAlways:
      return CREATE_ALWAYS;
    case NoCacheMode::OpenExisting:
      return OPEN_EXISTING;
    case NoCacheMode::OpenAlways:
      return OPEN_ALWAYS;
  }
  return 0;
}

std::u16string AskShellForPath(SpecialDir id) {
  const auto desktop = CreateShellRootDir();
  if (!desktop) {
    throw MakeError(FileError::Open);
  }
  const auto folder = desktop->OpenSpecialDir(id);
  desktop->ThrowIfError();
  const std::u16string_view path = folder->GetPath().value_or(u"");
  if (path.empty()) {
    throw MakeError(FileError::Open);
  }
  return std::u16string(path);
}

}  // namespace

win32_dir::~win32_dir() {
  UnregisterNotification(notificationId_);
}

std::unique_ptr<ri_file> win32_dir::OpenI(std::u16string_view name, bool share) {
  return Open(name, GENERIC_READ, share);
}

std::unique_ptr<ro_file> win32_dir::OpenO(std::u16string_view name, bool share) {
  return Open(name, GENERIC_WRITE, share);
}

std::unique_ptr<rio_file> win32_dir::OpenIO(std::u16string_view name, bool share) {
  return Open(name, kReadWrite, share);
}

std::unique_ptr<rio_file> win32_dir::Create(std::u16string_view name, bool share,
                                            SecurityAttributesSource* security) {
  return Open(name, kReadWrite, share, CREATE_ALWAYS, security);
}

std::unique_ptr<rio_file> win32_dir::Open(std::u16string_view name, DWORD access, bool share,
                                          DWORD disposition, SecurityAttributesSource* security) {
  return Attempt([&] {
    return std::make_unique<win32_file>(
        OpenFile(name, security, {access, ShareMode(access, share), disposition}));
  });
}

std::unique_ptr<rio_file> win32_dir::OpenNoCache(std::u16string_view name, NoCacheMode mode,
                                                 bool share) {
  return Attempt([&] {
    if (sectorSize_ == 0 || !IsValidFileName(name, /*driveOnly=*/Path().empty())) {
      throw MakeError(FileError::NotSupported);
    }
    const OpenMode unbuffered{kReadWrite, ShareMode(kReadWrite, share), DispositionOf(mode),
                              FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL};
    return std::make_unique<win32_nocache_file>(OpenFile(name, nullptr, unbuffered), sectorSize_);
  });
}

std::unique_ptr<rio_dir> win32_dir::OpenDir(std::u16string_view name) {
  return Attempt([&] { return OpenWin32Dir(name); });
}

std::unique_ptr<rio_dir> win32_dir::OpenSpecialDir(SpecialDir id) {
  return Attempt([&] {
    switch (id) {
      case SpecialDir::Computer:
        return OpenWin32Dir(uR"(C:\..)");
      case SpecialDir::CommonAppData:
      case SpecialDir::RoamingAppData:
      case SpecialDir::LocalAppData:
      case SpecialDir::ProgramData:
        return OpenWin32Dir(AskShellForPath(id));
      default:
        throw MakeError(FileError::NotSupported);
    }
  });
}

DirRelation win32_dir::CompareDir(i_dir* other) {
  if (other == nullptr) {
    return DirRelation::Outside;
  }
  const std::u16string_view otherPath = other->GetPath().value_or(u"");
  if (!EqualNamesNoCase(Path(), otherPath.substr(0, Path().size()))) {
    return DirRelation::Outside;
  }
  return otherPath.size() > Path().size() ? DirRelation::Inside : DirRelation::Same;
}

void win32_dir::EnableNotification(std::shared_ptr<dir_change_callback> callback) {
  Attempt([&] {
    if (!callback) {
      UnregisterNotification(std::exchange(notificationId_, 0));
      return;
    }
    if (notificationId_ != 0) {
      ReplaceNotification(notificationId_, std::move(callback));
      return;
    }
    if (Path().empty()) {
      throw MakeError(FileError::Open);
    }
    notificationId_ = RegisterNotification(OpenNotification(), Path(), std::move(callback));
    if (notificationId_ == 0) {
      throw MakeError(FileError::Read);
    }
  });
}

void win32_dir::RearmNotification() {
  RearmNotificationById(notificationId_);
}

void win32_dir::IOCTL(ControlRequest& request) {
  Attempt([&] {
    if (const auto* password = request.As<SetPasswordRequest>()) {
      SetPasswordIoctl(*password);
    } else if (auto* reparsePoint = request.As<ReparsePointRequest>()) {
      GetReparsePointIoctl(*reparsePoint);
    } else if (auto* systemPath = request.As<SystemPathRequest>()) {
      systemPath->path = Path();
    } else if (auto* noCache = request.As<NoCacheDirRequest>()) {
      noCache->dir = this;
    } else if (auto* open = request.As<OpenForBackupRequest>()) {
      OpenForBackupIoctl(*open);
    } else {
      file_object::IOCTL(request);
    }
  });
}

void win32_dir::SetPasswordIoctl(const SetPasswordRequest& request) {
  const NetworkCredentials credentials{std::optional<std::u16string>(request.userName),
                                       std::optional<std::u16string>(request.password),
                                       GetThreadOwnerWindow()};
  if (request.path) {
    OpenWin32Dir(*request.path)->SetPassword(credentials);
  } else {
    SetPassword(credentials);
  }
}

void win32_dir::GetReparsePointIoctl(ReparsePointRequest& request) {
  const UniqueHandle file =
      OpenFile(request.name, nullptr,
               {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT});
  DWORD size = 0;
  if (!ControlDevice(file.Get(), FSCTL_GET_REPARSE_POINT, {}, request.buffer, &size)) {
    throw MakeErrorWithLastError(FileError::Read);
  }
  request.bytesReturned = size;
}

void win32_dir::OpenForBackupIoctl(OpenForBackupRequest& request) {
  request.file.reset();
  EnableBackupPrivilege();
  const OpenMode forBackup{GENERIC_READ, ShareMode(GENERIC_READ, request.share), OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL};
  request.file = std::make_unique<win32_file>(OpenFile(request.name, nullptr, forBackup));
}
