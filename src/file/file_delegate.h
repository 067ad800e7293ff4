#pragma once

#include <memory>

#include "common/non_copyable.h"
#include "file/file.h"

// Forwards every operation to another file and keeps that file's error as its own.
class ri_file_delegate_base : public ri_file, public Common::NonCopyable {
 public:
  explicit ri_file_delegate_base(ri_file& file) : file_(file) {}

  using i_file::Read;
  void Read(ByteSpan buffer, uint64_t& done) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void IOCTL(ControlRequest& request) override;
  void Rewind() override;
  uint64_t Size() override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Unlock(uint64_t offset, uint64_t length) override;

 private:
  ri_file& file_;
};

// A delegate that owns its file.
template <class Owner = std::unique_ptr<ri_file>>
class ri_file_delegate_holder : public ri_file_delegate_base {
 public:
  explicit ri_file_delegate_holder(Owner file)
      : ri_file_delegate_base(*file), owner_(std::move(file)) {}

 private:
  Owner owner_;
};
