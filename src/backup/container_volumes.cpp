#include "backup/container_volumes.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "file/windows_path.h"

namespace backupmedia {
namespace {

using Direction = ArchiveCallback::Direction;

// A writer holds this byte of each open volume exclusively.
constexpr uint64_t kWriterLock = 510;
// Readers share this one. A writer takes it to create a volume and to recycle space.
constexpr uint64_t kReaderLock = 511;

// A failure of one volume that the callback may be able to cure.
struct RetriableError : Common::Error {
  RetriableError(const Common::Error& error, uint32_t volume) : Error(error), volume(volume) {}

  uint32_t volume;
};

void CheckVolume(file_object& file, uint32_t index) {
  if (file.HasError())
    throw RetriableError(file.TakeError(), index);
}

size_t DistanceToAlignment(const uint8_t* address, size_t alignment) {
  return -reinterpret_cast<uintptr_t>(address) % alignment;
}

}  // namespace

ContainerVolumes::ContainerVolumes(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                                   Mode mode)
    : folder_(std::move(folder)),
      names_(name),
      mode_(mode),
      access_(mode.readOnly ? FolderAccess(*folder_) : FolderAccess::Unbuffered(*folder_)) {}

ContainerVolumes::ContainerVolumes(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                                   std::unique_ptr<ArchiveCallback> callback, Mode mode)
    : ContainerVolumes(std::move(folder), name, mode) {
  callback_ = std::move(callback);
  VolumeSlot first = OpenNamedVolume();
  if (!first.file)
    first = OpenAndCheck(0);
  metadata_ = LoadRoot(*first.file);
  Keep(0, std::move(first));
  if (access_.Alignment() > 1)
    bounce_ = access_.AllocateBuffer(ContainerGeometry::kMaxBlockSize);
}

void ContainerVolumes::Create(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                              const ContainerGeometry& geometry) {
  if (!geometry.IsValid())
    throw MakeError(FileError::InvalidUsage);
  ContainerVolumes volumes(std::move(folder), name, {.readOnly = false});
  volumes.SetGeometry(geometry);
  volumes.archiveId_ = MakeArchiveId();
  volumes.metadata_ = MetadataBlock::Initial(geometry.blockSize);
  volumes.CreateVolume(0);
}

// Returns false when the files that are open have to be opened again, through the system's cache:
// unbuffered ones could not write single blocks smaller than their sectors.
bool ContainerVolumes::SetGeometry(const ContainerGeometry& geometry) {
  geometry_ = geometry;
  if (geometry.blockSize >= access_.Alignment())
    return true;
  access_ = FolderAccess(*folder_);
  return false;
}

std::u16string ContainerVolumes::VolumeName(uint32_t index) const {
  return names_.GetName(geometry_.IsSplit() ? index + 1 : ArchiveNameGenerator::kPlainName);
}

ContainerVolumes::VolumeSlot ContainerVolumes::OpenFile(uint32_t index, std::u16string_view name) {
  const bool share = !mode_.exclusive;
  VolumeSlot slot;
  const Common::Error error = CaptureError([&] {
    if (mode_.readOnly) {
      slot.file = Opened(folder_->OpenI(name, share), *folder_);
      if (share)
        slot.file->LockShared(kReaderLock, 1, /*wait=*/false);
    } else {
      auto file = access_.Open(name, NoCacheMode::OpenExisting, share);
      if (share)
        file->LockExclusive(kWriterLock, 1, /*wait=*/false);
      slot.writable = file.get();
      slot.file = std::move(file);
    }
    ThrowIfFailed(slot.file->TakeError());
  });
  if (error)
    throw RetriableError(error, index);
  return slot;
}

LongVolumeHeader ContainerVolumes::ReadHeader(ri_file& file, uint32_t index) {
  AlignedBuffer bytes =
      access_.AllocateBuffer(AlignUp(sizeof(LongVolumeHeader), access_.Alignment()));
  // A volume of small blocks may end before its first sector would.
  uint64_t done = 0;
  file.Seek(0);
  file.Read(bytes, done);
  CheckVolume(file, index);
  RequireSound(done >= sizeof(LongVolumeHeader));
  return ParseContainerHeader(bytes);
}

// Learns the geometry from the volume that the archive was named by, and returns that volume if it
// is the first.
ContainerVolumes::VolumeSlot ContainerVolumes::OpenNamedVolume() {
  VolumeSlot slot;
  const Common::Error error =
      CaptureError([&] { slot = OpenFile(0, names_.GetName(ArchiveNameGenerator::kPlainName)); });
  const bool guessedName = error.Is(FileError::NotFound);
  if (guessedName) {
    // No volume can have a name that the system cannot hold.
    if (!FitsOneWindowsName(names_.GetName(1)))
      throw error;
    slot = OpenFile(0, names_.GetName(1));
  } else {
    ThrowIfFailed(error);
  }

  const LongVolumeHeader header = ReadHeader(*slot.file, 0);
  const uint32_t number = header.base.volumeNumber;
  const ContainerGeometry geometry = GeometryOf(header);
  archiveId_ = header.base.archiveId;
  if (guessedName) {
    if (!geometry.IsSplit() || number != 1)
      throw MakeError(FileError::NotFound);
  } else if (geometry.IsSplit() ? !names_.StripSuffix(number, folder_.get()) : number != 1) {
    throw MakeError(FileError::Corrupted);
  }
  const bool keepsAccess = SetGeometry(geometry);
  slot.id = header.base.volumeId;
  return number == 1 && keepsAccess ? std::move(slot) : VolumeSlot();
}

ContainerVolumes::VolumeSlot ContainerVolumes::OpenAndCheck(uint32_t index) {
  VolumeSlot slot = OpenFile(index, VolumeName(index));
  const LongVolumeHeader header = ReadHeader(*slot.file, index);
  if (header.base.volumeNumber != index + 1 || header.base.archiveId != archiveId_ ||
      GeometryOf(header) != geometry_) {
    throw MakeError(FileError::Corrupted);
  }
  slot.id = header.base.volumeId;
  // Another writer has made the volume anew while it was closed.
  const uint32_t knownId = volumes_[index].id;
  if (knownId != 0 && knownId != slot.id)
    throw MakeError(FileError::Lock);
  return slot;
}

MetadataBlock ContainerVolumes::LoadRoot(ri_file& file) {
  const uint64_t offset = ContainerGeometry::kFirstMetadataBlock * geometry_.blockSize;
  AlignedBuffer copies = access_.AllocateBuffer(2 * geometry_.blockSize);
  if (!mode_.exclusive)
    file.LockShared(offset, copies.size(), /*wait=*/true);
  CheckVolume(file, 0);
  ReadData(file, 0, offset, copies);
  if (!mode_.exclusive)
    file.Unlock(offset, copies.size());
  CheckVolume(file, 0);
  std::optional<uint64_t> passedOver;
  MetadataBlock current = MetadataBlock::ChooseCurrent(copies, currentCopy_, passedOver);
  if (passedOver && !passedOver_) {
    const std::u16string name = VolumeName(0);
    passedOver_ = Common::Error(Common::ErrorSite(), FileError::Corrupted,
                                u"A metadata copy of the container is damaged or unfinished and "
                                u"was passed over: the archive is as of the other copy, which "
                                u"holds the newest commit or the one before.",
                                {{"path", std::u16string_view(name)}, {"block", *passedOver}});
  }
  return current;
}

// A file is kept only once it has passed every check, so that a refusal is repeated.
void ContainerVolumes::Keep(uint32_t index, VolumeSlot opened) {
  VolumeSlot& slot = volumes_[index];
  opened.dirty = slot.dirty;
  slot = std::move(opened);
}

// Reopens the first volume and makes sure that nobody has got in between. Returns true if the
// metadata is `expected`: a write that seemed to fail has landed.
bool ContainerVolumes::OpenFirstVolume(const MetadataBlock* expected) {
  if (volumes_[0].file)
    return false;
  VolumeSlot slot = OpenAndCheck(0);
  const MetadataBlock stored = LoadRoot(*slot.file);
  const bool landed = expected && stored == *expected;
  // A reader's blocks stay as they are until space is recycled.
  const bool undisturbed = mode_.readOnly
                               ? stored.Header().commitCounter == metadata_.Header().commitCounter
                               : stored.HasSameHeader(metadata_);
  if (!landed && !undisturbed)
    throw MakeError(FileError::Lock);
  Keep(0, std::move(slot));
  return landed;
}

ContainerVolumes::VolumeSlot& ContainerVolumes::OpenVolume(uint32_t index) {
  OpenFirstVolume(nullptr);
  if (!volumes_[index].file)
    Keep(index, OpenAndCheck(index));
  return volumes_[index];
}

void ContainerVolumes::CreateVolumesUpTo(uint32_t count) {
  for (; volumeCount_ < count; ++volumeCount_) {
    OpenFirstVolume(nullptr);
    CreateVolume(volumeCount_);
  }
}

void ContainerVolumes::CreateVolume(uint32_t index) {
  const bool share = !mode_.exclusive;
  auto file = access_.Open(VolumeName(index), NoCacheMode::OpenAlways, share);
  if (share) {
    file->LockExclusive(kWriterLock, 1, /*wait=*/false);
    file->LockExclusive(kReaderLock, 1, /*wait=*/false);
  }

  const size_t blockSize = geometry_.blockSize;
  const size_t blockCount = index == 0 ? ContainerGeometry::kFirstDataBlock : 1;
  AlignedBuffer start = access_.AllocateBuffer(blockCount * blockSize);
  uint64_t size = 0;
  file->Read(start, size);
  const uint64_t fileSize = file->SeekEnd(0);
  CheckVolume(*file, index);
  if (!StartsAsVolume(start.Span().first(size), fileSize, archiveId_, index + 1)) {
    throw MakeError(FileError::AlreadyExists);
  }
  file->Truncate(0);
  CheckVolume(*file, index);

  const LongVolumeHeader header = MakeContainerHeader(archiveId_, index + 1, geometry_);
  FillBytes(start, 0);
  CopyBytes(start, AsBytes(header));
  for (size_t block = ContainerGeometry::kFirstMetadataBlock; block < blockCount; ++block)
    CopyBytes(start.Span().subspan(block * blockSize), metadata_.Data());
  WriteVolumeRegion(*file, index, 0, start);
  // Should a crash leave blocks here but no header, the file could not be told from a stranger's.
  file->Flush();
  if (share)
    file->Unlock(kReaderLock, 1);
  CheckVolume(*file, index);

  rio_file* writable = file.get();
  Keep(index, {.id = header.base.volumeId, .file = std::move(file), .writable = writable});
}

void ContainerVolumes::FlushVolumes() {
  ThrowIfFailed(failedFlush_);
  for (auto& [index, slot] : volumes_) {
    if (!slot.dirty)
      continue;
    OpenVolume(index).writable->Flush();
    // The system may have dropped the buffered blocks, and a second flush would not say so.
    if (!access_.IsUnbuffered())
      failedFlush_ = slot.file->GetError();
    CheckVolume(*slot.file, index);
    slot.dirty = false;
  }
}

std::vector<uint64_t> ContainerVolumes::VolumeSizes() {
  std::vector<uint64_t> sizes;
  while (sizes.size() < volumeCount_) {
    const auto index = static_cast<uint32_t>(sizes.size());
    try {
      ri_file& file = *OpenVolume(index).file;
      const uint64_t size = file.SeekEnd(0);
      CheckVolume(file, index);
      sizes.push_back(size);
    } catch (const RetriableError& error) {
      Retry(Direction::Read, error, error.volume, /*ask=*/mode_.readOnly);
    }
  }
  return sizes;
}

void ContainerVolumes::ReadData(ri_file& file, uint32_t index, uint64_t offset, ByteSpan buffer) {
  uint64_t done = 0;
  file.Seek(static_cast<int64_t>(offset));
  file.Read(buffer, done);
  CheckVolume(file, index);
  if (done != buffer.size())
    throw MakeError(FileError::Corrupted);
}

void ContainerVolumes::WriteVolumeRegion(rio_file& file, uint32_t index, uint64_t offset,
                                         ConstByteSpan data) {
  file.Seek(static_cast<int64_t>(offset));
  file.Write(data);
  CheckVolume(file, index);
}

void ContainerVolumes::Read(uint64_t offset, ByteSpan buffer) {
  const size_t alignment = access_.Alignment();
  while (!buffer.empty()) {
    const size_t lead = offset % alignment;
    const size_t needed = AlignUp(lead + buffer.size(), alignment);
    const size_t slack = std::min(DistanceToAlignment(buffer.data(), alignment), buffer.size());
    // The caller's buffer serves if all fits as it is, or if there is too much for the bounce area.
    ByteSpan target = buffer.subspan(slack, AlignDown(buffer.size() - slack, alignment));
    if (target.size() != needed && target.size() < bounce_.size()) {
      target = bounce_.Span().first(std::min(needed, bounce_.size()));
    }

    ReliableRead(offset - lead, target);
    const ByteSpan wanted = target.subspan(lead, std::min(target.size() - lead, buffer.size()));
    if (wanted.data() != buffer.data())
      CopyBytes(buffer, wanted);
    offset += wanted.size();
    buffer = buffer.subspan(wanted.size());
  }
}

void ContainerVolumes::ReliableRead(uint64_t offset, ByteSpan buffer) {
  while (!buffer.empty()) {
    const ContainerGeometry::Place place = geometry_.Locate(offset);
    const ByteSpan piece = buffer.first(std::min<uint64_t>(buffer.size(), place.room));
    uint64_t done = 0;
    try {
      ri_file& file = *OpenVolume(place.volume).file;
      file.Seek(static_cast<int64_t>(place.offset));
      file.Read(piece, done);
      if (done >= access_.Alignment())
        ++readCount_;
      CheckVolume(file, place.volume);
      if (done != piece.size())
        throw MakeError(FileError::Corrupted);
    } catch (const RetriableError& error) {
      Retry(Direction::Read, error, error.volume, /*ask=*/mode_.readOnly);
    }
    done = AlignDown(done, access_.Alignment());
    offset += done;
    buffer = buffer.subspan(done);
  }
}

ConstByteSpan ContainerVolumes::Aligned(ConstByteSpan blocks) {
  if (DistanceToAlignment(blocks.data(), access_.Alignment()) == 0)
    return blocks;
  CopyBytes(bounce_, blocks);
  return bounce_.Span().first(blocks.size());
}

void ContainerVolumes::WriteBlocks(uint64_t firstBlock, ConstByteSpan data) {
  data = Aligned(data);
  uint64_t offset = firstBlock * geometry_.blockSize;
  while (!data.empty()) {
    const ContainerGeometry::Place place = geometry_.Locate(offset);
    const ConstByteSpan piece = data.first(std::min<uint64_t>(data.size(), place.room));
    uint64_t done = 0;
    try {
      CreateVolumesUpTo(place.volume + 1);
      VolumeSlot& slot = OpenVolume(place.volume);
      slot.dirty = true;
      slot.writable->Seek(static_cast<int64_t>(place.offset));
      slot.writable->Write(piece, done);
      done = AlignDown(done, geometry_.blockSize);
      if (done > 0)
        ++writeCount_;
      CheckVolume(*slot.file, place.volume);
      if (done < piece.size()) {
        Retry(Direction::Write, slot.writable->ShortWriteError(), place.volume, /*ask=*/true);
      }
    } catch (const RetriableError& error) {
      Retry(Direction::Write, error, error.volume, /*ask=*/false);
    }
    offset += done;
    data = data.subspan(done);
  }
}

bool ContainerVolumes::CommitMetadata(const ContainerState& state) {
  std::optional<MetadataBlock> next;
  while (true) {
    try {
      if (OpenFirstVolume(next ? &*next : nullptr)) {
        FlushVolumes();
      } else {
        WriteMetadata(state, next);
      }
      break;
    } catch (const RetriableError& error) {
      Retry(Direction::Write, error, error.volume, /*ask=*/false);
    }
  }
  const bool recycled = next->Header().commitCounter != metadata_.Header().commitCounter;
  metadata_ = std::move(*next);
  return recycled;
}

// Leaves the block in `next` before the first byte of it is written.
void ContainerVolumes::WriteMetadata(const ContainerState& state,
                                     std::optional<MetadataBlock>& next) {
  // The mark promises that its volumes exist, also one whose only block was never written.
  CreateVolumesUpTo(geometry_.VolumesFor(state.highWaterMark));
  FlushVolumes();

  rio_file& file = *volumes_[0].writable;
  const bool share = !mode_.exclusive;
  bool recycle = state.usedMapRoot != state.committedMapRoot;
  if (recycle && share) {
    // A reader may still follow older metadata into the blocks that have been freed since.
    file.LockExclusive(kReaderLock, 1, /*wait=*/false);
    recycle = !file.TakeError();
  }
  next = metadata_.Successor(state, recycle);

  const uint64_t offset = ContainerGeometry::kFirstMetadataBlock * geometry_.blockSize;
  const uint64_t length = 2 * uint64_t{geometry_.blockSize};
  if (share)
    file.LockExclusive(offset, length, /*wait=*/true);
  CheckVolume(file, 0);
  WriteOtherCopy(*next);
  if (next->Header().generation == 1) {
    // The counter has wrapped, and the older copy would outrank this one.
    FlushVolumes();
    WriteOtherCopy(*next);
  }
  if (share)
    file.Unlock(offset, length);
  CheckVolume(file, 0);
  FlushVolumes();
  if (recycle && share)
    file.Unlock(kReaderLock, 1);
  CheckVolume(file, 0);
}

void ContainerVolumes::WriteOtherCopy(const MetadataBlock& block) {
  currentCopy_ = 1 - currentCopy_;
  VolumeSlot& slot = volumes_[0];
  slot.dirty = true;
  const uint64_t number = ContainerGeometry::kFirstMetadataBlock + currentCopy_;
  WriteVolumeRegion(*slot.writable, 0, number * geometry_.blockSize, Aligned(block.Data()));
}

// Returns if the operation is to be repeated. Without `ask`, only failures of unbuffered files are
// put to the callback: with buffered ones, earlier writes may have been lost too.
void ContainerVolumes::Retry(Direction direction, const Common::Error& error, uint32_t index,
                             bool ask) {
  for (auto& [number, slot] : volumes_) {
    slot.file.reset();
    slot.writable = nullptr;
  }
  if (!callback_ || (!ask && !access_.IsUnbuffered()))
    throw error;

  ArchiveCallback& request = *callback_;
  request.Reset();
  request.direction = direction;
  request.kind = ArchiveCallback::Kind::VolumeNeeded;
  request.mediaChange = true;
  request.error = error;
  request.archiveId = archiveId_;
  request.volumeNumber = index + 1;
  request.volumeId = volumes_[index].id;
  request.volumePath = VolumeName(index);
  request.readCount = readCount_;
  request.writeCount = writeCount_;
  request.HandleRequest();
  if (request.answer == ArchiveCallback::Answer::Cancel)
    throw request.CancelReason();
}

}  // namespace backupmedia
