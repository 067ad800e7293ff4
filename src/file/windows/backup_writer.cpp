#include "file/windows/backup_writer.h"

#include "file/nt/long_path.h"
#include "file/windows/api_error.h"

namespace {

// Long paths count too, as their drive is not asked.
bool MayBeRemote(std::u16string_view path) {
  constexpr size_t kLastColonPosition = 5;
  if (path.starts_with(kNetworkPrefix)) {
    return true;
  }
  const size_t colon = path.find(u":\\");
  return colon <= kLastColonPosition &&
         GetDriveTypeW(AsWide(std::u16string(path.substr(0, colon + 2)))) == DRIVE_REMOTE;
}

// The system's state of writing one stream.
class BackupWriter {
 public:
  BackupWriter(HANDLE file, BackupContext& context, bool processSecurity)
      : file_(file), context_(context), processSecurity_(processSecurity) {}
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;
  ~BackupWriter() { Finish(); }

  void CopyFrom(i_file& source) {
    Bytes buffer(kBackupBlockSize);
    for (bool more = true; more;) {
      uint64_t read = 0;
      source.Read(buffer, read);
      const bool ended = source.GetError().Is(FileError::EndOfFile);
      if (source.HasError() && !ended) {
        throw context_.WrapError(source.GetError());
      }
      if (ended && read == 0) {
        return;
      }
      const Common::Error error = CaptureError([&] { more = Write(ByteSpan(buffer).first(read)); });
      if (!context_.Progress(read)) {
        throw MakeError(FileError::Canceled, error);
      }
      ThrowIfFailed(error);
      more = more && !ended && read == buffer.size();
    }
  }

  // False with the last error set.
  bool Finish() {
    DWORD unused = 0;
    const bool succeeded =
        state_ == nullptr || BackupWrite(file_, nullptr, 0, &unused, TRUE, FALSE, &state_);
    state_ = nullptr;
    return succeeded;
  }

 private:
  // False if the callback has given up the rest of the stream.
  bool Write(ByteSpan bytes) {
    DWORD written = 0;
    while (!BackupWrite(file_, bytes.data(), bytes.size(), &written, FALSE, processSecurity_,
                        &state_)) {
      const DWORD reason = GetLastError();
      const Common::Error error = context_.WrapLastError("BackupWrite");
      if (reason == ERROR_ACCESS_DENIED && processSecurity_ && MayBeRemote(context_.Path())) {
        processSecurity_ = WantsRetry(context_.AskForSecurityWriting(error), error);
      } else if (reason != ERROR_PATH_NOT_FOUND || !wroteBefore_) {
        throw error;
      } else if (!WantsRetry(context_.ProcessAlternateStreamError(), error)) {
        return false;
      }
    }
    wroteBefore_ = wroteBefore_ || written > 0;
    return true;
  }

  // False for Ignore; throws for every answer that ends the restore.
  static bool WantsRetry(BackupErrorAnswer answer, const Common::Error& error) {
    if (answer == BackupErrorAnswer::Retry || answer == BackupErrorAnswer::Ignore) {
      return answer == BackupErrorAnswer::Retry;
    }
    throw answer == BackupErrorAnswer::Cancel ? MakeError(FileError::Canceled, error) : error;
  }

  HANDLE file_;
  BackupContext& context_;
  bool processSecurity_;
  bool wroteBefore_ = false;
  void* state_ = nullptr;
};

}  // namespace

void DoBackupWrite(HANDLE file, i_file& source, BackupContext& context, bool processSecurity) {
  BackupWriter writer(file, context, processSecurity);
  const Common::Error error = CaptureError([&] { writer.CopyFrom(source); });
  if (!writer.Finish() && (!error || error.Is(FileError::Canceled))) {
    throw context.WrapLastError("BackupWrite");
  }
  ThrowIfFailed(error);
}
