#include "file/file_delegate.h"

void ri_file_delegate_base::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Forward(file_, [&] { file_.Read(buffer, done); });
}

void ri_file_delegate_base::LockShared(uint64_t offset, uint64_t length, bool wait) {
  Forward(file_, [&] { file_.LockShared(offset, length, wait); });
}

void ri_file_delegate_base::IOCTL(ControlRequest& request) {
  Forward(file_, [&] { file_.IOCTL(request); });
}

void ri_file_delegate_base::Rewind() {
  Forward(file_, [&] { file_.Rewind(); });
}

uint64_t ri_file_delegate_base::Size() {
  return Forward(file_, [&] { return file_.Size(); });
}

uint64_t ri_file_delegate_base::Seek(int64_t position) {
  return Forward(file_, [&] { return file_.Seek(position); });
}

uint64_t ri_file_delegate_base::SeekRel(int64_t delta) {
  return Forward(file_, [&] { return file_.SeekRel(delta); });
}

uint64_t ri_file_delegate_base::SeekEnd(int64_t delta) {
  return Forward(file_, [&] { return file_.SeekEnd(delta); });
}

void ri_file_delegate_base::Unlock(uint64_t offset, uint64_t length) {
  Forward(file_, [&] { file_.Unlock(offset, length); });
}
