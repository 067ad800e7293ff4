// What the backup and the restore of one file share.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_error.h"
#include "file/backup_stream.h"
#include "file/file.h"
#include "file/nt/ntstream_chunker.h"
#include "file/windows/handle.h"

// Carries the caller's callback, counts the bytes handled and puts the file's name on errors.
class BackupContext final : public ChunkNTBackupStreamCallback {
 public:
  enum class Mode { Restore, Backup };

  // The "Hints" field of a wrapped error: which way the content was taking.
  enum class Hints : uint32_t { Streams = 1, RawEncrypted = 3 };

  // `callback` may be null.
  BackupContext(file_backup_callback* callback, std::u16string path, Mode mode)
      : callback_(callback), path_(std::move(path)), mode_(mode) {}

  const std::u16string& Path() const { return path_; }

  // Counts and reports `bytes`; false, without either, if the caller has cancelled.
  bool Progress(uint64_t bytes) override;

  // The same, throwing FileError::Canceled.
  void ProgressOrThrow(uint64_t bytes, const Common::ErrorSite& site = {});

  // For a block that is yet to be handed on: reports half of it now, the rest with the next report.
  bool ProgressInHalves(uint64_t bytes);

  // FileError::Backup or Restore, with the path and `inner` as the cause.
  Common::Error WrapError(const Common::Error& inner, Hints hints = Hints::Streams,
                          const Common::ErrorSite& site = {}) const;

  // WrapError of the system call that has just failed.
  Common::Error WrapLastError(const char* function, Hints hints = Hints::Streams,
                              const Common::ErrorSite& site = {}) const;

  // Questions to the callback. Without one the answer is Ignore.
  BackupErrorAnswer AskForSecurityWriting(const Common::Error& error) const;
  BackupErrorAnswer ProcessAlternateStreamError() const;

 private:
  file_backup_callback* callback_;
  std::u16string path_;
  Mode mode_;
  uint64_t total_ = 0;
};

// The handle of one file, which can take a half-written file with it.
class FileHandle final : public file_object {
 public:
  explicit FileHandle(std::u16string path) : path_(std::move(path)) {}
  ~FileHandle() override { close(); }

  // Closes, then opens the file anew. The outcome replaces the stored error.
  bool init(DWORD access, DWORD disposition, DWORD flags, DWORD share);

  // Also removes the file or empty directory while delete on close is set.
  void close();

  void SetDeleteOnClose(bool enabled) { deleteOnClose_ = enabled; }
  bool IsOpen() const { return static_cast<bool>(handle_); }
  HANDLE Get() const { return handle_.Get(); }

 private:
  std::u16string path_;
  UniqueHandle handle_;
  bool deleteOnClose_ = false;
};

// A block of kBackupBlockSize from the consumer's factory. Throws FileError::OutOfMemory.
std::unique_ptr<raw_data> CreateBackupBlock(file_backup_stream& consumer);
