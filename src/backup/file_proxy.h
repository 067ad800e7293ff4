#pragma once

#include <memory>
#include <utility>

#include "file/file.h"

namespace backupmedia {

// Owns an output file and forwards to it. The file's errors become the proxy's.
class FileProxy : public o_file {
 public:
  explicit FileProxy(std::unique_ptr<o_file> file) : file_(std::move(file)) {
    Fail(file_->TakeError());
  }

  using o_file::Write;
  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    Forward(*file_, [&] { file_->Write(data, done); });
  }
  void Flush() override {
    Forward(*file_, [&] { file_->Flush(); });
  }
  void IOCTL(ControlRequest& request) override {
    Forward(*file_, [&] { file_->IOCTL(request); });
  }

 private:
  std::unique_ptr<o_file> file_;
};

}  // namespace backupmedia
