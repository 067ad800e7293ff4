// The backup stream of an open file.
#pragma once

#include <cstdint>

#include "file/file.h"
#include "file/windows/backup_context.h"

// The system's state of one pass over the stream. The file's handle must outlive it.
class BackupReader {
 public:
  BackupReader(HANDLE file, bool processSecurity)
      : file_(file), processSecurity_(processSecurity) {}
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;
  ~BackupReader() { Finish(); }

  // These three return false with the last error set.
  bool Read(ByteSpan buffer, DWORD& read);
  bool Skip(uint64_t bytes, uint64_t& skipped);
  bool Finish();

  bool HasStarted() const { return context_ != nullptr; }

 private:
  HANDLE file_;
  bool processSecurity_;
  void* context_ = nullptr;
};

// The stream as a file that can only be read and moved forward with SeekRel.
class NTBackupStream final : public ri_file {
 public:
  NTBackupStream(HANDLE file, bool processSecurity, const BackupContext& context)
      : reader_(file, processSecurity), context_(context) {}

  using ri_file::Read;
  void Read(ByteSpan buffer, uint64_t& done) override;
  uint64_t SeekRel(int64_t delta) override;

  void Rewind() override { Refuse(); }
  uint64_t Size() override { return Refuse(); }
  uint64_t Seek(int64_t) override { return Refuse(); }
  uint64_t SeekEnd(int64_t) override { return Refuse(); }

 private:
  uint64_t Refuse();

  BackupReader reader_;
  const BackupContext& context_;
  uint64_t position_ = 0;
};

// Writes the whole stream to `consumer` in blocks that ignore its structure. Throws Common::Error.
void DoBackupRead(HANDLE file, file_backup_stream& consumer, BackupContext& context,
                  bool processSecurity);
