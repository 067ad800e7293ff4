#include "file/windows/backup_reader.h"

#include "file/windows/file_time.h"

bool BackupReader::Read(ByteSpan buffer, DWORD& read) {
  read = 0;
  SetLastError(ERROR_SUCCESS);
  // The system also fails without giving a reason when nothing is wrong.
  return BackupRead(file_, buffer.data(), buffer.size(), &read, FALSE, processSecurity_,
                    &context_) ||
         GetLastError() == ERROR_SUCCESS;
}

bool BackupReader::Skip(uint64_t bytes, uint64_t& skipped) {
  DWORD low = 0;
  DWORD high = 0;
  const bool succeeded = BackupSeek(file_, LowHalf(bytes), HighHalf(bytes), &low, &high, &context_);
  skipped = JoinHalves(high, low);
  return succeeded;
}

bool BackupReader::Finish() {
  DWORD unused = 0;
  const bool succeeded =
      !HasStarted() || BackupRead(file_, nullptr, 0, &unused, TRUE, FALSE, &context_);
  context_ = nullptr;
  return succeeded;
}

void NTBackupStream::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Guard([&] {
    DWORD read = 0;
    // Once under way, "not supported" only speaks of a sub-stream that the file system lacks.
    const bool succeeded = reader_.Read(buffer, read) || (GetLastError() == ERROR_NOT_SUPPORTED &&
                                                          (reader_.HasStarted() || read > 0));
    done = read;
    position_ += read;
    if (!succeeded) {
      throw context_.WrapLastError("BackupRead");
    }
  });
}

uint64_t NTBackupStream::SeekRel(int64_t delta) {
  Guard([&] {
    uint64_t skipped = 0;
    const bool succeeded = reader_.Skip(delta, skipped);
    position_ += skipped;
    if (!succeeded) {
      throw context_.WrapLastError("BackupSeek");
    }
  });
  return position_;
}

uint64_t NTBackupStream::Refuse() {
  Guard([] { throw MakeError(FileError::NotSupported); });
  return 0;
}

void DoBackupRead(HANDLE file, file_backup_stream& consumer, BackupContext& context,
                  bool processSecurity) {
  BackupReader reader(file, processSecurity);
  for (bool first = true, full = true; full; first = false) {
    auto block = CreateBackupBlock(consumer);
    DWORD read = 0;
    if (!reader.Read(block->Data(), read) &&
        (GetLastError() != ERROR_NOT_SUPPORTED || (first && read == 0))) {
      throw context.WrapLastError("BackupRead");
    }
    full = read == block->size;
    context.ProgressOrThrow(read);
    block->size = read;
    consumer.Write(std::move(block));
    if (consumer.HasError()) {
      throw context.WrapError(consumer.GetError());
    }
  }
  if (!reader.Finish()) {
    throw context.WrapLastError("BackupRead");
  }
}
