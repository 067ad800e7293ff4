#include "file/file.h"

void file_object::IOCTL(ControlRequest&) {
  Fail(FileError::NotSupported);
}

void file_object::Fail(Common::Error error) {
  if (!error_) {
    error_ = std::move(error);
  }
}

void file_object::Fail(FileError code, const Common::ErrorSite& site) {
  if (!error_) {
    SetError(code, site);
  }
}

void file_object::SetError(FileError code, const Common::ErrorSite& site) {
  error_ = MakeError(code, site);
}

void i_file::Read(ByteSpan buffer) {
  uint64_t done = 0;
  Read(buffer, done);
  if (done != buffer.size()) {
    Fail(FileError::EndOfFile);
  }
}

void o_file::Write(ConstByteSpan data) {
  uint64_t done = 0;
  Write(data, done);
  if (done != data.size() && !HasError()) {
    SetError(ShortWriteError());
  }
}

Common::Error o_file::ShortWriteError() {
  ShortWriteCauseRequest request;
  IOCTL(request);
  // A file that does not answer knows only that there was no more room.
  TakeError();
  return request.cause ? request.cause : MakeDiskFullError();
}

void raccess_file::Unlock(uint64_t, uint64_t) {
  Fail(FileError::NotSupported);
}

void raccess_file::Rewind() {
  Seek(0);
}

uint64_t raccess_file::Size() {
  const uint64_t position = SeekRel(0);
  const uint64_t size = SeekEnd(0);
  Seek(static_cast<int64_t>(position));
  return size;
}

void ri_file::LockShared(uint64_t, uint64_t, bool) {
  Fail(FileError::NotSupported);
}

void ro_file::LockExclusive(uint64_t, uint64_t, bool) {
  Fail(FileError::NotSupported);
}
