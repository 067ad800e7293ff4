#include "file/windows/backup_context.h"

#include "common/windows_error.h"
#include "file/windows/api_error.h"
#include "file/windows/security.h"
#include "file/windows/subst_token.h"

bool BackupContext::Progress(uint64_t bytes) {
  if (callback_ == nullptr) {
    return true;
  }
  if (callback_->IsCancelled()) {
    return false;
  }
  total_ += bytes;
  callback_->Progress(total_);
  return true;
}

void BackupContext::ProgressOrThrow(uint64_t bytes, const Common::ErrorSite& site) {
  if (!Progress(bytes)) {
    throw MakeError(FileError::Canceled, site);
  }
}

bool BackupContext::ProgressInHalves(uint64_t bytes) {
  const bool proceed = Progress(bytes / 2);
  total_ += bytes - bytes / 2;
  return proceed;
}

Common::Error BackupContext::WrapError(const Common::Error& inner, Hints hints,
                                       const Common::ErrorSite& site) const {
  const FileError code = mode_ == Mode::Backup ? FileError::Backup : FileError::Restore;
  return Common::Error(site, code, {}, {{"Path", path_}, {"Hints", static_cast<uint64_t>(hints)}})
      .Add(inner);
}

Common::Error BackupContext::WrapLastError(const char* function, Hints hints,
                                           const Common::ErrorSite& site) const {
  return WrapError(MakeWin32Error(function, FileError{}, site), hints, site);
}

BackupErrorAnswer BackupContext::AskForSecurityWriting(const Common::Error& error) const {
  if (callback_ == nullptr) {
    return BackupErrorAnswer::Ignore;
  }
  Common::Error cause = EnableRestorePrivilege();
  if (!cause) {
    cause = EnableSecurityPrivilege();
  }
  return callback_->HandleError(MakeError(FileError::WriteSecurity, cause ? cause : error), path_);
}

BackupErrorAnswer BackupContext::ProcessAlternateStreamError() const {
  if (callback_ == nullptr) {
    return BackupErrorAnswer::Ignore;
  }
  return callback_->HandleError(MakeError(FileError::StreamNotSupported), path_);
}

bool FileHandle::init(DWORD access, DWORD disposition, DWORD flags, DWORD share) {
  close();
  SetError(CaptureError([&] {
    const TokenSubstitutionExecutor identity(path_);
    handle_ = UniqueHandle(
        CreateFileW(AsWide(path_), access, share, nullptr, disposition, flags, nullptr));
    if (!handle_) {
      throw MakeApiError("CreateFileW", path_,
                         disposition == OPEN_EXISTING ? FileError::Open : FileError::Create);
    }
  }));
  return IsOpen();
}

void FileHandle::close() {
  handle_.Reset();
  if (deleteOnClose_) {
    (void)CaptureError([&] {
      const TokenSubstitutionExecutor identity(path_);
      if (!DeleteFileW(AsWide(path_))) {
        RemoveDirectoryW(AsWide(path_));
      }
    });
  }
}

std::unique_ptr<raw_data> CreateBackupBlock(file_backup_stream& consumer) {
  auto block = consumer.Create(kBackupBlockSize);
  if (!block || block->size == 0) {
    throw MakeError(FileError::OutOfMemory);
  }
  return block;
}
