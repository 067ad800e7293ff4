// The writer's stream side: the cache, the footer and the file interface. The life of a volume is
// in archive_writer_volumes.cpp.

#include "backup/archive_writer.h"

#include <algorithm>

#include "backup/archive_reader.h"
#include "backup/archive_support.h"
#include "common/arithmetic.h"

namespace backupmedia {
namespace {

constexpr size_t kHeaderSize = sizeof(VolumeHeader);
// Lets a whole chunk follow a header at an aligned address.
constexpr size_t kCacheSlack = AlignedBuffer::kDefaultAlignment - 1 + kHeaderSize;

}  // namespace

MultiFileArchiveWriter::MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space,
                                               ArchiveNameGenerator names,
                                               std::shared_ptr<ArchiveBase> base, bool sizeSplit,
                                               size_t chunkSize,
                                               std::unique_ptr<rio_dir> temporaryDir)
    : base_(std::move(base)),
      space_(std::move(space)),
      names_(std::move(names)),
      chunkSize_(AlignUp(std::max(chunkSize, kHeaderSize), space_->GetAlignment())),
      cacheLimit_(chunkSize_),
      cache_(chunkSize_ + kCacheSlack, std::move(temporaryDir)),
      nameIndex_(VolumeNumber()),
      alignment_(space_->GetAlignment()),
      sizeSplit_(sizeSplit) {}

MultiFileArchiveWriter::MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space,
                                               std::u16string_view name,
                                               std::unique_ptr<ArchiveCallback> callback,
                                               bool sizeSplit, size_t chunkSize,
                                               std::unique_ptr<rio_dir> temporaryDir)
    : MultiFileArchiveWriter(std::move(space), ArchiveNameGenerator(name),
                             std::make_shared<ArchiveBase>(std::move(callback)), sizeSplit,
                             chunkSize, std::move(temporaryDir)) {
  base_->archiveId = MakeArchiveId();
}

MultiFileArchiveWriter::MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space,
                                               const MultiFileArchiveReader& reader,
                                               std::shared_ptr<ArchiveBase> base, bool sizeSplit)
    : MultiFileArchiveWriter(std::move(space), reader.Names(), std::move(base), sizeSplit,
                             kDefaultChunkSize, OpenTemporaryDir()) {
  if (reader.Magic() == kPlainLastVolumeMagic)
    throw MakeError(FileError::NotSupported);
  appending_ = true;
  // An append that cannot create its first volume fails before it writes anything.
  CheckNameIsFree();
}

MultiFileArchiveWriter::~MultiFileArchiveWriter() {
  (void)CaptureError([&] { RemoveUnfinishedVolumes(); });
  if (mediaPrepared_)
    space_->ReleaseMedia();
  if (ejectAtEnd_)
    space_->ChangeMedia();
}

uint64_t MultiFileArchiveWriter::CacheRoom() const {
  // A medium that the callback chose may have a greater alignment than the first.
  const uint64_t limit = std::max<uint64_t>(cacheLimit_, alignment_);
  return std::min<uint64_t>(limit - std::min(limit, cache_.Length()), chunkSize_);
}

void MultiFileArchiveWriter::RequireWritable() const {
  if (stopped_)
    throw MakeError(FileError::NotSupported);
}

void MultiFileArchiveWriter::Write(ConstByteSpan data, uint64_t& done) {
  done = 0;
  Guard([&] {
    RequireWritable();
    while (done < data.size()) {
      const uint64_t count = std::min<uint64_t>(CacheRoom(), data.size() - done);
      if (count == 0) {
        FlushCache(/*final=*/false);
      } else {
        cache_.Append(data.subspan(done, count));
        done += count;
      }
    }
  });
}

// Writes the cache's whole alignment units to the current volume, or to a new one.
void MultiFileArchiveWriter::FlushCache(bool final) {
  if (!file_)
    CreateVolume(final);
  if (!file_)
    return;

  // If anything below throws, the volume is in no state to be continued.
  const bool wasStopped = std::exchange(stopped_, true);
  const size_t headerSize = PendingHeaderSize();
  Transfer transfer = WriteCacheToVolume(final);
  auto& [written, full, error] = transfer;
  const bool archiveEnds = final && !error && written == headerSize + cache_.Length();
  if (archiveEnds && MayRenameFirstVolume() && space_->RenameBeforeClose())
    RenameFirstVolume(error);
  if (full || final)
    SyncVolume(transfer);

  if (error && volumeBytes_ == 0) {
    DiscardVolume();
    cause_ = error;
  } else {
    if (error) {
      if (space_->ErrorsAreFinal())
        throw error;
      // The volume will be listed like any other, so it must be as durable.
      file_->Flush();
      if (file_->HasError())
        throw error;
    }
    if (written > 0) {
      ++writeCount_;
      volumeBytes_ += written;
      cache_.Release(written - headerSize);
    }
    if (error || full || final)
      FinishVolume(error, final, archiveEnds);
  }
  stopped_ = wasStopped;
}

MultiFileArchiveWriter::Transfer MultiFileArchiveWriter::WriteCacheToVolume(bool final) {
  const uint64_t headerSize = PendingHeaderSize();
  const uint64_t headerEnd = AlignUp(headerSize, alignment_);
  const uint64_t amount = AlignDown(headerSize + cache_.Length(), alignment_);
  Transfer transfer;
  // A disk may reorder the writes between two flushes. So the header goes ahead of the rest, or the
  // next append could not recognise what a crash has left. And the end of the footer, which makes
  // the volume count, waits for all before it.
  if (appending_ && headerEnd > 0 && amount > headerEnd) {
    WritePieces(headerEnd, transfer);
    SyncVolume(transfer);
  }
  if (final && amount >= headerEnd + alignment_) {
    WritePieces(amount - alignment_, transfer);
    SyncVolume(transfer);
  }
  WritePieces(amount, transfer);
  if (transfer.full && headerSize > 0 && std::cmp_less(transfer.written, minVolumeSize_)) {
    transfer.error = file_->ShortWriteError();
  }
  return transfer;
}

// Continues the transfer until it has written `amount` bytes.
void MultiFileArchiveWriter::WritePieces(uint64_t amount, Transfer& transfer) {
  const size_t headerSize = PendingHeaderSize();
  while (transfer.written < amount && !transfer.full && !transfer.error) {
    const size_t room = transfer.written == 0 ? headerSize : 0;
    const uint64_t position = cache_.Start() + transfer.written + room - headerSize;
    ByteSpan piece = cache_.GetBuffer(position, room, space_->GetBufferAlignment());
    CopyBytes(piece, AsBytes(Header()).first(room));
    const uint64_t size = std::min<uint64_t>(
        {piece.size(), amount - transfer.written, std::max<uint64_t>(chunkSize_, alignment_)});
    piece = piece.first(AlignDown(size, alignment_));
    if (piece.empty())
      throw MakeError(FileError::OutOfMemory);

    uint64_t count = 0;
    file_->Write(piece, count);
    transfer.written += count;
    transfer.error = file_->TakeError();
    transfer.full = !transfer.error && count < piece.size();
  }
}

void MultiFileArchiveWriter::SyncVolume(Transfer& transfer) {
  if (transfer.error)
    return;
  file_->Flush();
  transfer.error = file_->TakeError();
  // Bytes that have left the cache cannot be written again into another volume.
  if (volumeBytes_ > 0)
    ThrowIfFailed(transfer.error);
}

void MultiFileArchiveWriter::Flush() {
  Guard([&] {
    RequireWritable();
    stopped_ = true;
    while (!TryToEndArchive()) {
    }
    space_->EndVolume();
    ThrowIfFailed(space_->TakeError());
    createdVolumes_.clear();
    minVolumeSize_ = kMinVolumeSize;
    maxVolumeSize_ = kNoSizeLimit;
    stopped_ = false;
  });
}

// Writes the rest of the stream and a footer on the assumption that both fit the current volume.
// If they do not, the volume keeps what it took of them and the next attempt uses another.
bool MultiFileArchiveWriter::TryToEndArchive() {
  const uint32_t volumeNumber = VolumeNumber();
  const uint64_t streamEnd = cache_.End();
  const bool cached = WriteExtra(PlanFooter());
  if (cached)
    FlushCache(/*final=*/true);
  const bool complete = cached && !cause_ && cache_.Length() == 0;

  const uint64_t footerWritten = cache_.Start() - std::min(cache_.Start(), streamEnd);
  if (VolumeNumber() != volumeNumber)
    base_->volumes.back().size -= footerWritten;
  footerBytes_ += footerWritten;
  cache_.TruncateTail(cache_.End() - streamEnd - footerWritten);
  return complete;
}

// Sets the size bounds of the last volume and returns all that follows the stream in it.
Bytes MultiFileArchiveWriter::PlanFooter() {
  const uint64_t pending = volumeBytes_ + PendingHeaderSize() + cache_.Length();
  VolumeTable table = base_->volumes;
  table.push_back({.volumeId = Header().volumeId, .size = pending - kHeaderSize});
  const Bytes footer = MakeVolumeFooter(table, Header());

  uint64_t volumeSize = AlignUp(pending + footer.size(), alignment_);
  if (file_)
    volumeSize += space_->GetReserve(static_cast<uint32_t>(volumeSize - volumeBytes_));
  maxVolumeSize_ = static_cast<int64_t>(volumeSize);
  // A volume that holds little else must take the footer, or the archive would never end.
  minVolumeSize_ = std::cmp_less(pending, kMinVolumeSize) ? maxVolumeSize_ : kMinVolumeSize;

  Bytes padded(volumeSize - pending - footer.size());
  Append(padded, footer);
  return padded;
}

// Caches bytes that belong into the current volume. False when that volume ended or did not begin.
bool MultiFileArchiveWriter::WriteExtra(ConstByteSpan data) {
  while (true) {
    const size_t count = std::min<uint64_t>(CacheRoom(), data.size());
    cache_.Append(data.first(count));
    data = data.subspan(count);
    if (data.empty())
      return true;
    if (CacheRoom() > 0)
      continue;
    FlushCache(/*final=*/false);
    if (!file_)
      return false;
  }
}

void MultiFileArchiveWriter::Read(ByteSpan, uint64_t& done) {
  done = 0;
  Fail(FileError::NotSupported);
}

uint64_t MultiFileArchiveWriter::Seek(int64_t position) {
  return SeekRel(static_cast<int64_t>(position - Position()));
}

uint64_t MultiFileArchiveWriter::SeekRel(int64_t delta) {
  Guard([&] {
    if (delta == 0)
      return;
    if (delta < 0)
      throw MakeError(FileError::NotSupported);
    RequireWritable();
    FlushCache(/*final=*/false);
    if (!file_ && !cause_)
      FlushCache(/*final=*/false);
    ThrowIfFailed(cause_);
    // Bytes that are still waiting, the header's included, would land behind the hole.
    if (cache_.Length() > 0 || volumeBytes_ == 0)
      throw MakeError(FileError::NotSupported);
    space_->SeekFile(file_.get(), Offset(volumeBytes_, delta));
    ThrowIfFailed(space_->TakeError());
    cache_.Skip(delta);
    volumeBytes_ += delta;
  });
  return HasError() ? 0 : Position();
}

uint64_t MultiFileArchiveWriter::SeekEnd(int64_t delta) {
  if (delta != 0)
    Fail(FileError::NotSupported);
  return 0;
}

void MultiFileArchiveWriter::Truncate(uint64_t size) {
  Guard([&] {
    if (size < Position())
      throw MakeError(FileError::NotSupported);
    space_->TruncateFile(file_.get(), static_cast<int64_t>(volumeBytes_ + size - Position()));
    ThrowIfFailed(space_->TakeError());
  });
}

void MultiFileArchiveWriter::IOCTL(ControlRequest& request) {
  if (request.As<EjectRequest>()) {
    ejectAtEnd_ = true;
    return;
  }
  Guard([&] {
    if (auto* padding = request.As<WritePaddingRequest>())
      return Pad(*padding);
    if (const auto* split = request.As<SplitRequest>())
      sizeSplit_ = split->sizeSplit;
    space_->IOCTL(request);
    Common::Error error = space_->TakeError();
    if (error.Is(FileError::NotSupported) && request.As<SystemPathRequest>()) {
      error = cache_.IOCTL(request);
    }
    ThrowIfFailed(error);
  });
}

// Pushes the cached bytes into the volume with zeros. Only the zeros that got there stay.
void MultiFileArchiveWriter::Pad(WritePaddingRequest& request) {
  if (!space_->CanPad())
    throw MakeError(FileError::NotSupported);
  request.inserted = 0;
  request.alignment = 1;
  request.askAgain = true;
  if (stopped_ || !file_)
    return;

  const uint64_t unit = space_->GetPadUnit();
  uint64_t added = 0;
  while (added < unit && file_) {
    const uint64_t count = std::min(CacheRoom(), unit - added);
    cache_.AppendZeros(count);
    added += count;
    FlushCache(/*final=*/false);
  }
  const uint64_t unwritten = std::min(added, cache_.Length());
  cache_.TruncateTail(unwritten);
  request.inserted = added - unwritten;
  ThrowIfFailed(cause_);
}

}  // namespace backupmedia
