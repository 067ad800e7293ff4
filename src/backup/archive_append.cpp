/*
 * Joins a reader and a writer of one volume set into a single file: reads follow the reader's
 * position, writes go to the writer. Both work on the same ArchiveBase, and Forward moves the
 * errors of their calls into the joined file, where the first one stays until it is taken. Opening
 * runs inside one CaptureError, so a failed step leaves the returned pointer null.
 */
#include "backup/archive_append.h"

#include "backup/archive_reader.h"
#include "backup/archive_support.h"
#include "backup/archive_writer.h"

namespace backupmedia {
namespace {

// The two halves share one volume table, so the reader sees each volume that the writer closes.
class MultiFileArchiveAppender : public rio_file {
 public:
  MultiFileArchiveAppender(std::unique_ptr<MultiFileArchiveReader> reader,
                           std::unique_ptr<MultiFileArchiveWriter> writer)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    Forward(*reader_, [&] { reader_->Read(buffer, done); });
  }

  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    // This stands outside Forward, so the reader gives up its open volume files even when a stored
    // error then skips the write.
    reader_->CloseAllVolumes();
    Forward(*writer_, [&] { writer_->Write(data, done); });
  }

  void Flush() override {
    reader_->CloseAllVolumes();
    Forward(*writer_, [&] { writer_->Flush(); });
  }

  void Truncate(uint64_t) override { Fail(FileError::NotSupported); }

  // An error of the reader's own seek stays in the reader until a later Read, Size or IOCTL moves
  // it here through Forward.
  uint64_t Seek(int64_t position) override { return HasError() ? 0 : reader_->Seek(position); }
  uint64_t SeekRel(int64_t delta) override { return HasError() ? 0 : reader_->SeekRel(delta); }
  // When Size fails, its error is stored here first, so Seek answers 0 and leaves the reader's
  // position alone.
  uint64_t SeekEnd(int64_t delta) override { return Seek(Offset(Size(), delta)); }

  uint64_t Size() override {
    return Forward(*reader_, [&] { return reader_->Size(); });
  }

  void IOCTL(ControlRequest& request) override {
    // The writer changes the medium on destruction, so this request must reach it even after an
    // error.
    if (request.As<EjectRequest>())
      return writer_->IOCTL(request);
    if (HasError())
      return;
    Forward(*reader_, [&] { reader_->IOCTL(request); });
    // Success and real failures end here. Only the reader's refusal is taken back so that the
    // writer can try; a refusal by both stays stored.
    if (!GetError().Is(FileError::NotSupported))
      return;
    TakeError();
    Forward(*writer_, [&] { writer_->IOCTL(request); });
  }

 private:
  // The reader goes first: the writer may have to remove volumes that it holds open.
  std::unique_ptr<MultiFileArchiveWriter> writer_;
  std::unique_ptr<MultiFileArchiveReader> reader_;
};

}  // namespace

std::unique_ptr<rio_file> AppendMultiFileArchive(i_dir& dir, std::u16string_view name,
                                                 std::unique_ptr<ArchiveCallback> callback,
                                                 const FileSpaceParams& params,
                                                 Common::Error& error, bool search) {
  std::unique_ptr<rio_file> archive;
  error = CaptureError([&] {
    auto writerSpace = CreateFileSpace(dir.OpenRioDir(), params);
    if (!writerSpace)
      throw MakeError(FileError::OutOfMemory, dir.TakeError());
    std::u16string_view fileName = name;
    writerSpace->ChangeDirectory(fileName);
    ThrowIfFailed(writerSpace->TakeError());
    ReaderFileSpace readerSpace(dir);
    readerSpace.SetDirectory(name);

    const auto base = std::make_shared<ArchiveBase>(std::move(callback));
    auto reader = std::make_unique<MultiFileArchiveReader>(std::move(readerSpace), fileName, base);
    reader->InitArchive(search);
    ThrowIfFailed(reader->TakeError());
    // The writer keeps the set's names as they are now: reading on, the callback may lead the
    // reader to an older volume under another name.
    auto writer = std::make_unique<MultiFileArchiveWriter>(std::move(writerSpace), *reader, base,
                                                           params.sizeSplit);
    reader->CheckVolumeSizes();
    ThrowIfFailed(reader->TakeError());
    archive = std::make_unique<MultiFileArchiveAppender>(std::move(reader), std::move(writer));
  });
  return archive;
}

}  // namespace backupmedia
