// Backup streams for tests, and a consumer that keeps what it gets.
#pragma once

#include <vector>

#include "file/backup_stream.h"
#include "support/data.h"

inline Bytes SubStream(uint32_t id, const Bytes& data, std::u16string_view name = {}) {
  const NtStreamHeader header{id, 0, static_cast<int64_t>(data.size()),
                              static_cast<uint32_t>(name.size() * sizeof(char16_t))};
  Bytes bytes;
  Append(bytes, AsBytes(header));
  Append(bytes, ElementBytes(name));
  Append(bytes, data);
  return bytes;
}

struct Recording {
  Bytes bytes;
  std::vector<size_t> blockSizes;
};

class RecordingStream final : public file_backup_stream {
 public:
  explicit RecordingStream(Recording& recording) : recording_(recording) {}

  void Write(std::unique_ptr<raw_data> block) override {
    if (blocksUntilFailure-- == 0) {
      Fail(FileError::DiskFull);
      return;
    }
    Append(recording_.bytes, block->Data());
    recording_.blockSizes.push_back(block->size);
  }

  int blocksUntilFailure = -1;

 private:
  Recording& recording_;
};
