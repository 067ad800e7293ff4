/*
 * Turns the backup and restore requests of a directory into plain values. A backup writes its
 * blocks into a sink that collects them by stream, and a restore reads the collected streams back
 * from a source in the same order. Both requests leave their error in the directory, from where it
 * is thrown.
 */
#include "support/filesys/backup_streams.h"

#include "file/control.h"
#include "support/memory_file.h"

namespace {

class RecordingSink final : public file_backup_sink {
 public:
  std::unique_ptr<file_backup_stream> GetStream(BackupStreamKind kind) override {
    struct Stream : file_backup_stream {
      explicit Stream(Bytes& into) : bytes(into) {}
      void Write(std::unique_ptr<raw_data> block) override { Append(bytes, block->Data()); }
      Bytes& bytes;
    };
    // The stream refers to an element of `streams`, which the next call may move, so its writes
    // must be over by then.
    return std::make_unique<Stream>(streams.emplace_back(kind, Bytes()).second);
  }

  BackupStreams streams;
};

class ReplayingSource final : public file_restore_source {
 public:
  explicit ReplayingSource(const BackupStreams& streams) : streams_(streams) {}

  std::unique_ptr<ri_file> NextStream(BackupStreamKind& kind) override {
    if (next_ == streams_.size())
      return nullptr;
    kind = streams_[next_].first;
    return std::make_unique<MemoryFile>(streams_[next_++].second);
  }

 private:
  // Not a copy: the caller's streams must outlive the restore.
  const BackupStreams& streams_;
  size_t next_ = 0;
};

}  // namespace

BackupStreams BackUpEntry(rio_dir& directory, std::u16string_view name, uint32_t flags) {
  RecordingSink sink;
  const the_identifier entry(name);
  BackupRequest request;
  request.parameters = {.sink = &sink, .flags = flags};
  // Null asks for the directory itself.
  request.entry = name.empty() ? nullptr : &entry;
  directory.IOCTL(request);
  directory.ThrowIfError();
  // A member is not moved implicitly on return; without the move all the bytes would be copied.
  return std::move(sink.streams);
}

void RestoreEntry(rio_dir& directory, std::u16string_view name, const BackupStreams& streams,
                  uint32_t flags) {
  ReplayingSource source(streams);
  RestoreRequest request;
  request.parameters = {.source = &source, .flags = flags};
  request.name = name;
  directory.IOCTL(request);
  directory.ThrowIfError();
}

std::vector<int> KindsOf(const BackupStreams& streams) {
  std::vector<int> kinds;
  for (const auto& [kind, bytes] : streams) {
    kinds.push_back(static_cast<int>(kind));
  }
  return kinds;
}
