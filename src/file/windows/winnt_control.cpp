// The control requests of winnt_dir.
#include <array>

#include "file/nt/long_path.h"
#include "file/nt/security_list.h"
#include "file/windows/api_error.h"
#include "file/windows/subst_token.h"
#include "file/windows/usn_journal.h"
#include "file/windows/win32_file.h"
#include "file/windows/winnt_backup.h"
#include "file/windows/winnt_dir.h"

namespace {

UniqueHandle OpenEntryItself(const std::u16string& path, DWORD access, DWORD share) {
  UniqueHandle entry = OpenExisting(path, access, share, kOpenEntryItself);
  if (!entry) {
    throw MakeApiError("OpenFileW", path, FileError::Open);
  }
  return entry;
}

}  // namespace

void winnt_dir::IOCTL(ControlRequest& request) {
  Attempt([&] {
    if (const auto* backup = request.As<BackupRequest>()) {
      const std::u16string_view name = backup->entry != nullptr ? backup->entry->Name() : u".";
      ThrowIfFailed(BackupFile(MakeLongPath(name, FileError::Open), backup->parameters));
    } else if (const auto* restore = request.As<RestoreRequest>()) {
      ThrowIfFailed(RestoreFile(MakeLongPath(restore->name.value_or(u"."), FileError::Create),
                                restore->parameters));
    } else if (const auto* times = request.As<SetEntryTimesRequest>()) {
      SetEntryTimes(*times);
    } else if (auto* records = request.As<FileRecordInfoReaderRequest>()) {
      records->reader = OpenFileRecordInfoReader(GetVolumeRootPath());
    } else if (auto* journal = request.As<UsnJournalRequest>()) {
      journal->journal = OpenUsnJournal(GetVolumeRootPath());
    } else if (const auto* shortName = request.As<SetShortNameRequest>()) {
      SetShortName(*shortName);
    } else if (const auto* rename = request.As<PendingRenameRequest>()) {
      RenameAtRestart(*rename);
    } else if (const auto* security = request.As<SetRawSecurityRequest>()) {
      SetRawSecurity(*security);
    } else if (const auto* compression = request.As<CompressionRequest>()) {
      SetOwnCompression(compression->compress);
    } else if (const auto* encryption = request.As<EncryptionRequest>()) {
      SetEncryption(*encryption);
    } else if (auto* fileSystem = request.As<FileSystemNameRequest>()) {
      fileSystem->name.clear();
      fileSystem->name = GetFileSystemName();
    } else {
      win32_dir::IOCTL(request);
    }
  });
}

void winnt_dir::SetEntryTimes(const SetEntryTimesRequest& request) const {
  const std::u16string path = MakeLongPath(request.name, FileError::Open);
  const TokenSubstitutionExecutor identity(path);
  const UniqueHandle entry = OpenEntryItself(path, FILE_WRITE_ATTRIBUTES, 0);
  if (!SetFileTimesMs(entry.Get(), request.modification, request.creation, request.access)) {
    throw MakeWin32Error("SetFileTime", FileError::Write);
  }
}

void winnt_dir::SetShortName(const SetShortNameRequest& request) {
  const UniqueHandle entry = OpenFile(
      request.name, nullptr,
      {GENERIC_WRITE | DELETE, kShareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS});
  const std::u16string shortName(request.shortName);
  const std::u16string ownPath = AddLongPathPrefix(Path());
  // Not every system has the call, and importing it would keep the library from loading there.
  const auto setShortName = FindExport<decltype(&SetFileShortNameW)>(
      GetModuleHandleW(L"kernel32.dll"), "SetFileShortNameW");
  if (setShortName == nullptr || !setShortName(entry.Get(), AsWide(shortName))) {
    throw MakeApiError("SetFileShortNameW", ownPath, FileError::Rename);
  }
}

void winnt_dir::RenameAtRestart(const PendingRenameRequest& request) const {
  // No network is there yet when the system does these moves.
  const auto localPath = [&](std::u16string_view name) {
    std::u16string path = ResolveName(name, FileError::Rename);
    if (path.starts_with(u'\\')) {
      throw MakeError(FileError::Rename);
    }
    path.pop_back();
    return path;
  };
  const std::u16string path = localPath(request.name);
  const std::u16string newPath = request.newName ? localPath(*request.newName) : u"";
  if (!MoveFileExW(AsWide(path), request.newName ? AsWide(newPath) : nullptr,
                   MOVEFILE_DELAY_UNTIL_REBOOT)) {
    throw MakeApiError("MoveFileExW", path, FileError::Rename);
  }
}

void winnt_dir::SetRawSecurity(const SetRawSecurityRequest& request) const {
  const std::u16string path = MakeLongPath(request.name, FileError::Create);
  const auto security = SecurityDescriptorList::Deserialize(request.security);
  const TokenSubstitutionExecutor identity(path);
  ThrowIfFailed(security.ApplyToFile(path));
}

void winnt_dir::SetOwnCompression(bool compress) const {
  const std::u16string path = MakeOwnLongPath(FileError::Open);
  const TokenSubstitutionExecutor identity(path);
  const UniqueHandle self = OpenEntryItself(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite);
  win32_file::SetCompressAttributes(self.Get(), compress);
}

void winnt_dir::SetEncryption(const EncryptionRequest& request) const {
  CallOnPath(
      request.encrypt ? "EncryptFileW" : "DecryptFileW",
      MakeLongPath(request.name, FileError::Open), FileError::AccessDenied,
      [&](LPCWSTR path) { return request.encrypt ? EncryptFileW(path) : DecryptFileW(path, 0); });
}

std::u16string winnt_dir::GetFileSystemName() const {
  std::u16string path = MakeOwnLongPath(FileError::Open);
  const TokenSubstitutionExecutor identity(path);
  std::array<wchar_t, 64> name{};
  const auto ask = [&] {
    DWORD unused = 0;
    return GetVolumeInformationW(AsWide(path), nullptr, 0, nullptr, &unused, &unused, name.data(),
                                 name.size());
  };
  bool answered = ask();
  if (!answered && GetLastError() == ERROR_DIR_NOT_ROOT) {
    path = GetVolumeRootPath();
    answered = ask();
  }
  if (!answered) {
    throw MakeApiError("GetVolumeInformationW", path, FileError::Open);
  }
  return AsUtf16(name.data());
}
