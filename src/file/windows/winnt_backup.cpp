#include "file/windows/winnt_backup.h"

#include <optional>

#include "common/byte_view.h"
#include "common/windows_error.h"
#include "file/nt/long_path.h"
#include "file/nt/reparse.h"
#include "file/windows/api_error.h"
#include "file/windows/backup_context.h"
#include "file/windows/backup_reader.h"
#include "file/windows/encrypted_file.h"
#include "file/windows/file_time.h"
#include "file/windows/security.h"
#include "file/windows/subst_token.h"
#include "file/windows/win32_file.h"

namespace {

struct EntryState {
  bool Has(DWORD attribute) const { return (attributes & attribute) != 0; }

  DWORD attributes;
  FILETIME modification;
  FILETIME creation;
};

EntryState ReadEntryState(const std::u16string& path) {
  const TokenSubstitutionExecutor identity(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(AsWide(path), GetFileExInfoStandard, &data)) {
    throw MakeApiError("GetFileAttributesExW", path, FileError::Read);
  }
  return {data.dwFileAttributes, data.ftLastWriteTime, data.ftCreationTime};
}

bool IsNtfsDeduplicatedFile(HANDLE file) {
  const auto data = ReadReparseData(file);
  if (!data) {
    throw MakeWin32Error("FSCTL_GET_REPARSE_POINT", FileError::Read);
  }
  return ByteView(*data, ThrowFileError<FileError::Read>).Read<le32>(0) ==
         ReparseTag::kDeduplicated;
}

void SaveFileTo(HANDLE file, file_backup_stream& consumer, BackupContext& context) {
  for (;;) {
    context.ProgressOrThrow(0);
    auto block = CreateBackupBlock(consumer);
    DWORD read = 0;
    if (!ReadFile(file, block->Data().data(), block->size, &read, nullptr)) {
      throw context.WrapLastError("ReadFile");
    }
    if (read == 0) {
      context.ProgressOrThrow(0);
      return;
    }
    block->size = read;
    if (!context.ProgressInHalves(read)) {
      throw MakeError(FileError::Canceled);
    }
    consumer.Write(std::move(block));
    if (consumer.HasError()) {
      throw context.WrapError(consumer.GetError());
    }
  }
}

// Whether `value` differs from what was seen first. While `first` is `unknown`, it takes the value.
bool HasChanged(uint64_t& first, uint64_t value, uint64_t unknown) {
  if (first == unknown) {
    first = value;
  }
  return first != value;
}

// The attempts at one backup, and what each leaves for the next.
class RepeatingBackuper {
 public:
  RepeatingBackuper(std::u16string path, const BackupParameters& request, BackupContext& context)
      : path_(std::move(path)), request_(request), context_(context) {}

  // One attempt. Throws Common::Error.
  void PerformBackup() {
    EntryState entry = ReadEntryState(path_);
    if (HasFlag(BackupFlag::kDataOnly) && entry.Has(FILE_ATTRIBUTE_DIRECTORY)) {
      return;
    }
    FileHandle file(path_);
    const bool opened = Open(file, entry);
    WithoutRepeat([&] {
      SendAttributes(entry);
      CheckFileChanges(entry);
    });
    if (opened && !backupStreamDone_) {
      SendBackupStream(file.Get());
    }
    file.close();
    if (backupStream_) {
      backupStream_.reset();
      backupStreamDone_ = true;
    }
    if (HasFlag(BackupFlag::kDataOnly)) {
      if (!opened) {
        throw MakeError(FileError::Read);
      }
      return;
    }
    if (!opened && !contentDone_) {
      WithoutRepeat([&] { BackupEncryptedFileData(entry); });
      contentDone_ = true;
    }
    WriteFileTimesChunk(entry);
  }

  // Whether another attempt could mend the failure of the last.
  bool MayRepeat() const { return mayRepeat_; }

 private:
  bool HasFlag(uint32_t flag) const { return (request_.flags & flag) != 0; }

  template <typename Step>
  void WithoutRepeat(const Step& step) {
    mayRepeat_ = false;
    step();
    mayRepeat_ = true;
  }

  // False for an encrypted file whose content has to go out in place of its backup stream.
  bool Open(FileHandle& file, EntryState& entry) const {
    const bool encrypted = entry.Has(FILE_ATTRIBUTE_ENCRYPTED);
    if (encrypted && !HasFlag(BackupFlag::kRawEncrypted)) {
      return false;
    }
    const bool follow = HasFlag(BackupFlag::kFollowReparsePoint);
    const bool reparsePoint = entry.Has(FILE_ATTRIBUTE_REPARSE_POINT);
    const auto open = [&](DWORD flags) {
      return file.init(GENERIC_READ, OPEN_EXISTING, flags, kShareReadWrite);
    };
    // The reparse point of a deduplicated file is worthless without the volume's chunk store.
    if (open(follow ? FILE_FLAG_BACKUP_SEMANTICS : kOpenEntryItself) && reparsePoint && !follow &&
        IsNtfsDeduplicatedFile(file.Get())) {
      open(FILE_FLAG_BACKUP_SEMANTICS);
    }
    if (encrypted && file.GetError().FindCode(FileError::AccessDenied)) {
      return false;
    }
    file.ThrowIfError();
    if (reparsePoint && follow) {
      BY_HANDLE_FILE_INFORMATION target{};
      if (!GetFileInformationByHandle(file.Get(), &target)) {
        throw MakeApiError("GetFileInformationByHandle", path_, FileError::Read);
      }
      entry.attributes = target.dwFileAttributes & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    return true;
  }

  std::unique_ptr<file_backup_stream> GetStream(BackupStreamKind kind) const {
    auto stream = request_.sink->GetStream(kind);
    request_.sink->ThrowIfError();
    if (!stream) {
      throw MakeError(FileError::OutOfMemory);
    }
    return stream;
  }

  void SendSingleBlock(BackupStreamKind kind, ConstByteSpan data) {
    const auto stream = GetStream(kind);
    auto block = CreateRawData(*stream, data);
    if (!block) {
      throw MakeError(FileError::OutOfMemory);
    }
    stream->Write(std::move(block));
    stream->ThrowIfError();
    context_.ProgressOrThrow(data.size());
  }

  void SendAttributes(const EntryState& entry) {
    if (!attributesSent_) {
      const le32 attributes = entry.attributes;
      SendSingleBlock(BackupStreamKind::Attributes, AsBytes(attributes));
      attributesSent_ = true;
    }
  }

  void CheckFileChanges(const EntryState& entry) {
    const auto ticks = [](FILETIME t) { return JoinHalves(t.dwHighDateTime, t.dwLowDateTime); };
    if (HasChanged(firstAttributes_, entry.attributes, INVALID_FILE_ATTRIBUTES) ||
        HasChanged(firstModification_, ticks(entry.modification), 0) ||
        HasChanged(firstCreation_, ticks(entry.creation), 0)) {
      throw MakeError(FileError::Changed);
    }
  }

  void SendBackupStream(HANDLE file) {
    if (!backupStream_) {
      WithoutRepeat([&] { backupStream_ = GetStream(BackupStreamKind::NtStream); });
    }
    NTBackupStream source(file, !HasFlag(BackupFlag::kNoSecurity), context_);
    ThrowIfFailed(
        ChunkNTBackupStream(*backupStream_, source, request_.flags, &context_, resumePosition_));
  }

  void BackupEncryptedFileData(const EntryState& entry) {
    const bool directory = entry.Has(FILE_ATTRIBUTE_DIRECTORY);
    if (HasFlag(BackupFlag::kRawEncrypted)) {
      const auto stream = GetStream(BackupStreamKind::RawEncrypted);
      EncryptedFileReader(*stream, context_).ReadFrom(path_, directory);
    } else if (!directory) {
      FileHandle file(path_);
      file.init(GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, kShareReadWrite);
      file.ThrowIfError();
      SaveFileTo(file.Get(), *GetStream(BackupStreamKind::PlainContent), context_);
    }
  }

  void WriteFileTimesChunk(const EntryState& entry) {
    const BackupTimes times{FileTimeToMs(entry.modification), FileTimeToMs(entry.creation)};
    SendSingleBlock(BackupStreamKind::Times, AsBytes(times));
  }

  const std::u16string path_;
  const BackupParameters& request_;
  BackupContext& context_;
  std::unique_ptr<file_backup_stream> backupStream_;
  int64_t resumePosition_ = 0;
  uint64_t firstAttributes_ = INVALID_FILE_ATTRIBUTES;
  uint64_t firstModification_ = 0;
  uint64_t firstCreation_ = 0;
  bool attributesSent_ = false;
  bool backupStreamDone_ = false;
  bool contentDone_ = false;
  bool mayRepeat_ = true;
};

// Puts the failure to the callback, whose answer may turn it into a cancellation.
bool IsRepeatPossible(file_backup_callback* callback, Common::Error& error,
                      std::u16string_view path) {
  if (!error || callback == nullptr) {
    return false;
  }
  const BackupErrorAnswer answer = callback->HandleError(error, path);
  if (answer == BackupErrorAnswer::Cancel) {
    error = MakeError(FileError::Canceled, error);
  }
  return answer == BackupErrorAnswer::Retry;
}

}  // namespace

Common::Error BackupFile(const std::u16string& path, const BackupParameters& request) {
  EnableBackupPrivilege();
  // Without a backslash the path would open the volume, not its root. Callers see two.
  const bool root = NamesVolume(path);
  BackupContext context(request.callback, root ? path + uR"(\\)" : path,
                        BackupContext::Mode::Backup);
  RepeatingBackuper backuper(root ? path + u'\\' : path, request, context);
  Common::Error error;
  do {
    error = CaptureError([&] { backuper.PerformBackup(); });
  } while (backuper.MayRepeat() && IsRepeatPossible(request.callback, error, context.Path()));
  return error;
}
