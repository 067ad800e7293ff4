// Moves the backup streams of one entry between a driver and the caller's stream objects.

#include "common/scope_exit.h"
#include "common/threads.h"
#include "file/backup_stream.h"
#include "file/filesys/objects.h"

namespace {

using DirectoryObject = FileSystemDriver::DirectoryObject;
using FileObject = FileSystemDriver::FileObject;
using ObjectLock = std::unique_lock<Common::RecursiveMutex>;

constexpr size_t kRestoreBufferSize = 256 * kKiB;
constexpr uint32_t kDirectoryAttribute = 0x10;

class ProgressReporter {
 public:
  explicit ProgressReporter(file_backup_callback* callback) : callback_(callback) {}

  void ThrowIfCancelled() const {
    if (callback_ != nullptr && callback_->IsCancelled()) {
      throw MakeError(FileError::Canceled);
    }
  }

  void Add(uint64_t bytes) {
    total_ += bytes;
    if (callback_ != nullptr) {
      callback_->Progress(total_);
    }
  }

 private:
  file_backup_callback* callback_;
  uint64_t total_ = 0;
};

// What must stay open, and unshared, while an entry is backed up or restored.
class HeldEntry {
 public:
  explicit HeldEntry(DirectoryObject& parent) : directory_(parent) {}

  DirectoryObject& Directory() const { return *directory_; }

  DirectoryObject& EnterSubdirectory(std::u16string_view name) {
    const uint64_t id = directory_->FindSubdir(name);
    directory_ = Pin<DirectoryObject>(directory_->Driver().GetDirectory(id));
    return *directory_;
  }

  FileObject& HoldFile(const Ref<FileObject>& file, bool write) {
    file_ = directory_->Driver().CreateFileReference(file, write, /*shared=*/false);
    return *file;
  }

 private:
  Pin<DirectoryObject> directory_;
  std::unique_ptr<rio_file> file_;
};

std::unique_ptr<FileSystemDriver::BackupObject> StartBackup(HeldEntry& held,
                                                            FileSystemDriver::IteratorObject* entry,
                                                            uint32_t flags) {
  if (entry != nullptr && entry->FileType() == EntryKind::File) {
    return held.HoldFile(held.Directory().Open(*entry), /*write=*/false).Backup(flags);
  }
  if (entry != nullptr && entry->FileType() >= EntryKind::Directory) {
    return held.EnterSubdirectory(entry->FileName()).Backup(nullptr, flags);
  }
  return held.Directory().Backup(entry, flags);
}

// Runs without the object lock, which it takes for each block.
void PumpBackup(FileSystemDriver& driver, FileSystemDriver::BackupObject& source,
                const BackupParameters& request) {
  ProgressReporter progress(request.callback);
  std::unique_ptr<file_backup_stream> stream;
  uint32_t streamKind = source.kFinished;
  while (source.StreamKind() != source.kFinished) {
    progress.ThrowIfCancelled();
    if (source.StreamKind() != streamKind) {
      streamKind = source.StreamKind();
      stream.reset();
      stream = request.sink->GetStream(static_cast<BackupStreamKind>(streamKind));
      if (!stream) {
        request.sink->ThrowIfError();
        throw MakeError(FileError::Backup);
      }
    }
    std::unique_ptr<raw_data> block = stream->Create(source.BlockSize(), source.BlockAlignment());
    if (!block) {
      throw MakeError(FileError::OutOfMemory);
    }
    ObjectLock lock = driver.LockObjects();
    const uint64_t bytes = source.Read(block->Data());
    lock.unlock();
    if (bytes != 0) {
      block->size = bytes;
      stream->Write(std::move(block));
      stream->ThrowIfError();
      progress.Add(bytes);
    }
  }
}

class EntryRestorer {
 public:
  EntryRestorer(DirectoryObject& parent, std::u16string_view name, const RestoreParameters& request)
      : driver_(parent.Driver()),
        name_(name),
        request_(request),
        progress_(request.callback),
        held_(parent) {}

  // Runs without the object lock, which it takes for each block.
  void Run() {
    while (true) {
      progress_.ThrowIfCancelled();
      BackupStreamKind kind{};
      const std::unique_ptr<ri_file> stream = request_.source->NextStream(kind);
      if (!stream) {
        break;
      }
      RestoreStream(*stream, kind);
    }
    if (!request_.source->GetError().Is(FileError::EndOfFile)) {
      request_.source->ThrowIfError();
    }
    if (!target_) {
      throw MakeError(FileError::Corrupted);
    }
    const ObjectLock lock = driver_.LockObjects();
    target_->Finish();
  }

 private:
  void RestoreStream(ri_file& stream, BackupStreamKind kind) {
    for (bool isFirstBlock = true;; isFirstBlock = false) {
      uint64_t bytes = 0;
      stream.Read(buffer_.Span(), bytes);
      stream.ThrowIfError();
      if (bytes != 0 || isFirstBlock) {
        Process(kind, buffer_.Span().first(bytes));
      }
      if (bytes == 0) {
        return;
      }
      progress_.Add(bytes);
      progress_.ThrowIfCancelled();
    }
  }

  void Process(BackupStreamKind kind, ConstByteSpan data) {
    const ObjectLock lock = driver_.LockObjects();
    if (!target_) {
      target_ = CreateEntry(kind, data);
    }
    target_->Process(static_cast<uint8_t>(kind), data);
  }

  // The first data tells a directory from a file.
  std::unique_ptr<FileSystemDriver::RestoreObject> CreateEntry(BackupStreamKind kind,
                                                               ConstByteSpan data) {
    if (kind == BackupStreamKind::Attributes &&
        (ByteView(data).Read<le32>() & kDirectoryAttribute) != 0) {
      held_.Directory().CreateDir(name_);
      return held_.EnterSubdirectory(name_).Restore(request_.flags);
    }
    return held_.HoldFile(held_.Directory().Create(name_), /*write=*/true).Restore(request_.flags);
  }

  FileSystemDriver& driver_;
  const std::u16string_view name_;
  const RestoreParameters& request_;
  ProgressReporter progress_;
  AlignedBuffer buffer_{kRestoreBufferSize};
  HeldEntry held_;
  std::unique_ptr<FileSystemDriver::RestoreObject> target_;
};

template <class Action>
void WithoutLock(ObjectLock& lock, Action action) {
  lock.unlock();
  const ScopeExit relock([&] { lock.lock(); });
  action();
}

}  // namespace

void FileSystemDriver::Backup(DirectoryObject& directory, IteratorObject* entry,
                              const BackupParameters& request, ObjectLock& lock) {
  if (!CanBackup()) {
    throw MakeError(FileError::NotSupported);
  }
  HeldEntry held(directory);
  const std::unique_ptr<BackupObject> source = StartBackup(held, entry, request.flags);
  WithoutLock(lock, [&] { PumpBackup(*this, *source, request); });
}

void FileSystemDriver::Restore(DirectoryObject& directory, std::u16string_view name,
                               const RestoreParameters& request, ObjectLock& lock) {
  if (!CanRestore()) {
    throw MakeError(FileError::NotSupported);
  }
  EntryRestorer restorer(directory, name, request);
  WithoutLock(lock, [&] { restorer.Run(); });
}
