#include "common/windows_error.h"
#include "file/windows/api_error.h"
#include "file/windows/backup_compare.h"
#include "file/windows/backup_context.h"
#include "file/windows/backup_writer.h"
#include "file/windows/encrypted_file.h"
#include "file/windows/file_time.h"
#include "file/windows/security.h"
#include "file/windows/subst_token.h"
#include "file/windows/win32_file.h"
#include "file/windows/winnt_backup.h"

namespace {

constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kSecurityAccess = WRITE_OWNER | WRITE_DAC | ACCESS_SYSTEM_SECURITY;

// A file system without compression is no reason to fail.
void StartCompression(HANDLE file, bool compress) {
  if (!SetCompression(file, compress) && GetLastError() != ERROR_INVALID_FUNCTION &&
      GetLastError() != ERROR_NOT_SUPPORTED && GetLastError() != RPC_S_UNKNOWN_IF) {
    throw MakeWin32Error("FSCTL_SET_COMPRESSION", FileError::Restore);
  }
}

void FillFileFrom(HANDLE file, i_file& source, BackupContext& context) {
  Bytes buffer(kBackupBlockSize);
  for (uint64_t read = buffer.size(); read == buffer.size();) {
    source.Read(buffer, read);
    if (source.HasError()) {
      throw context.WrapError(source.GetError());
    }
    DWORD written = 0;
    if (!WriteFile(file, buffer.data(), read, &written, nullptr)) {
      throw context.WrapLastError("WriteFile");
    }
    if (written != read) {
      throw context.WrapError(MakeError(FileError::DiskFull));
    }
    context.ProgressOrThrow(read);
  }
}

// One restore. Failures are thrown.
class Restorer {
 public:
  Restorer(const std::u16string& path, const RestoreParameters& request)
      : path_(path),
        request_(request),
        context_(request.callback, path, BackupContext::Mode::Restore),
        file_(path) {}

  void Run() {
    MakeExistingEntryWritable();
    if (!ReadAttributes()) {
      return;
    }
    // An existing directory, or a link that is followed, is not this request's to remove.
    removeOnFailure_ =
        !(HasFlag(RestoreFlag::kFollowReparsePoint) && ExistedWith(FILE_ATTRIBUTE_REPARSE_POINT));
    if (IsDirectory()) {
      removeOnFailure_ = MakeDirectory();
    }

    BackupStreamKind kind{};
    while (const auto stream = request_.source->NextStream(kind)) {
      RestoreStream(kind, *stream);
    }
    if (!request_.source->GetError().Is(FileError::EndOfFile)) {
      request_.source->ThrowIfError();
    }
    CreateEmptyFile();
    if (!HasFlag(RestoreFlag::kFollowReparsePoint)) {
      SetAttributes(attributes_, FileError::AccessDenied);
    }
    if (times_.modification != 0 || times_.creation != 0) {
      SetTimes();
    }
  }

 private:
  bool HasFlag(uint32_t flag) const { return (request_.flags & flag) != 0; }
  bool Has(DWORD attribute) const { return (attributes_ & attribute) != 0; }
  bool IsDirectory() const { return Has(FILE_ATTRIBUTE_DIRECTORY); }
  bool ExistedWith(DWORD attribute) const { return (oldAttributes_ & attribute) != 0; }

  void MakeExistingEntryWritable() {
    {
      const TokenSubstitutionExecutor identity(path_);
      const DWORD attributes = GetFileAttributesW(AsWide(path_));
      oldAttributes_ = attributes != INVALID_FILE_ATTRIBUTES ? attributes : 0;
    }
    if (ExistedWith(FILE_ATTRIBUTE_READONLY)) {
      SetAttributes(oldAttributes_ & ~FILE_ATTRIBUTE_READONLY, FileError::Restore);
    }
  }

  // Directories, the root above all, may refuse.
  void SetAttributes(DWORD attributes, FileError failure) const {
    const TokenSubstitutionExecutor identity(path_);
    if (!SetFileAttributesW(AsWide(path_), attributes) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      throw MakeWin32Error("SetFileAttributesW", failure);
    }
  }

  // False if the source ends without attributes.
  bool ReadAttributes() {
    for (BackupStreamKind kind{};;) {
      const auto stream = request_.source->NextStream(kind);
      request_.source->ThrowIfError();
      if (!stream) {
        return false;
      }
      if (kind == BackupStreamKind::Attributes) {
        attributes_ = ReadRecord<le32>(*stream);
        return true;
      }
    }
  }

  template <typename Record>
  Record ReadRecord(i_file& stream) {
    Record record{};
    stream.Read(AsWritableBytes(record));
    stream.ThrowIfError();
    context_.ProgressOrThrow(sizeof(record));
    return record;
  }

  // False if it was there before.
  bool MakeDirectory() const {
    const TokenSubstitutionExecutor identity(path_);
    const bool created = CreateDirectoryW(AsWide(path_), nullptr);
    if (!created && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw MakeWin32Error("CreateDirectoryW", FileError::Restore);
    }
    // A new directory inherits the encryption of its parent.
    const DWORD current = GetFileAttributesW(AsWide(path_));
    if (!Has(FILE_ATTRIBUTE_ENCRYPTED) && current != INVALID_FILE_ATTRIBUTES &&
        (current & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
      DecryptFileW(AsWide(path_), 0);
    }
    return created;
  }

  void RestoreStream(BackupStreamKind kind, i_file& stream) {
    switch (kind) {
      case BackupStreamKind::NtStream:
        contentSeen_ = true;
        RestoreBackupStream(stream);
        break;
      case BackupStreamKind::RawEncrypted:
        contentSeen_ = true;
        file_.close();
        EncryptedFileWriter(stream, context_).WriteTo(path_, IsDirectory());
        break;
      case BackupStreamKind::PlainContent:
        contentSeen_ = true;
        RestorePlainContent(stream);
        break;
      case BackupStreamKind::Times:
        if (!HasFlag(RestoreFlag::kNoTimes)) {
          times_ = ReadRecord<BackupTimes>(stream);
        }
        break;
      case BackupStreamKind::PosixAttributes:
      case BackupStreamKind::PosixExtendedAttributes:
        CreateEmptyFile();
        break;
      default:
        break;
    }
  }

  // Creates or truncates a file; opens a directory.
  bool Open(DWORD access, DWORD flags, DWORD share) {
    if (!HasFlag(RestoreFlag::kFollowReparsePoint)) {
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    return file_.init(access, IsDirectory() ? OPEN_EXISTING : CREATE_ALWAYS, flags, share);
  }

  void EnsureOpen() {
    if (!file_.IsOpen() && !Open(kDataAccess, 0, 0)) {
      throw context_.WrapError(file_.GetError());
    }
  }

  void CreateEmptyFile() {
    if (!contentSeen_ && !IsDirectory()) {
      EnsureOpen();
    }
  }

  void RestoreBackupStream(i_file& stream) {
    const auto open = [&](DWORD access) {
      return Open(access, FILE_FLAG_BACKUP_SEMANTICS, FILE_SHARE_READ);
    };
    bool processSecurity = !HasFlag(RestoreFlag::kNoSecurity);
    if (!processSecurity) {
      open(kDataAccess);
    } else if (!open(kDataAccess | kSecurityAccess)) {
      const Common::Error refusal = file_.GetError();
      if (open(kDataAccess)) {
        file_.SetDeleteOnClose(removeOnFailure_);
        const BackupErrorAnswer answer = context_.AskForSecurityWriting(refusal);
        if (answer == BackupErrorAnswer::Cancel) {
          throw MakeError(FileError::Canceled, refusal);
        }
        processSecurity = answer != BackupErrorAnswer::Ignore;
      }
    }
    if (file_.IsOpen()) {
      StartCompression(file_.Get(), Has(FILE_ATTRIBUTE_COMPRESSED));
      DoBackupWrite(file_.Get(), stream, context_, processSecurity);
      file_.SetDeleteOnClose(false);
    } else if (!CompareBackupStreams(stream, path_)) {
      throw context_.WrapError(file_.GetError());
    }
  }

  void RestorePlainContent(i_file& stream) {
    EnsureOpen();
    file_.SetDeleteOnClose(removeOnFailure_);
    StartCompression(file_.Get(), Has(FILE_ATTRIBUTE_COMPRESSED));
    FillFileFrom(file_.Get(), stream, context_);
    file_.SetDeleteOnClose(false);
  }

  void SetTimes() {
    if (!file_.IsOpen() && !file_.init(FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, kOpenEntryItself, 0)) {
      CheckTimesAreSetAlready(GetLastError());
    } else if (!SetFileTimesMs(file_.Get(), times_.modification, times_.creation, 0)) {
      throw context_.WrapLastError("SetFileTime");
    }
  }

  // For an entry that refused, with `refusal`, to have its times set.
  void CheckTimesAreSetAlready(DWORD refusal) {
    if (!file_.init(GENERIC_READ, OPEN_EXISTING, kOpenEntryItself, FILE_SHARE_READ)) {
      throw context_.WrapError(file_.GetError());
    }
    if (IsDirectory()) {
      return;
    }
    FILETIME creation{};
    FILETIME modification{};
    if (GetFileTime(file_.Get(), &creation, nullptr, &modification)) {
      if (FileTimeToMs(creation) == times_.creation &&
          FileTimeToMs(modification) == times_.modification) {
        return;
      }
      SetLastError(refusal);
    }
    throw context_.WrapLastError("GetFileTime");
  }

  const std::u16string& path_;
  const RestoreParameters& request_;
  BackupContext context_;
  FileHandle file_;
  DWORD oldAttributes_ = 0;
  DWORD attributes_ = 0;
  BackupTimes times_{};
  bool removeOnFailure_ = false;
  bool contentSeen_ = false;
};

}  // namespace

Common::Error RestoreFile(const std::u16string& path, const RestoreParameters& request) {
  EnableRestorePrivilege();
  EnableSecurityPrivilege();
  return CaptureError([&] { Restorer(path, request).Run(); });
}
