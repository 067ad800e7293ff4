// How the writer begins, ends and withdraws volumes, and what it tells the callback about them.

#include <algorithm>

#include "backup/archive_support.h"
#include "backup/archive_writer.h"
#include "common/byte_view.h"
#include "file/windows_path.h"

namespace backupmedia {
namespace {

using Answer = ArchiveCallback::Answer;
using Kind = ArchiveCallback::Kind;

constexpr uint32_t kPlainName = ArchiveNameGenerator::kPlainName;

enum class Occupant { Nothing, Unnamable, Leftover, Stranger, MaybeCommitted };

// A file that another writer holds is taken; any other failure to read it fails the append with
// its own error.
Occupant Unreadable(const Common::Error& error) {
  if (error && !IsHeldByAnother(error))
    throw error;
  return Occupant::MaybeCommitted;
}

// What is found under the name of a volume that the archive's table does not list.
Occupant Inspect(ExtendedFileSpace& space, std::u16string_view name, uint64_t archiveId,
                 uint32_t number) {
  // What the system would answer for a name that Windows could not make is not asked.
  if (!FitsOneWindowsName(name))
    return Occupant::Unnamable;
  const auto file = space.OpenExisting(name);
  const Common::Error error = space.TakeError();
  if (error.Is(FileError::NotFound))
    return Occupant::Nothing;
  // A name that the system cannot hold is no file.
  if (IsNameTooLong(error))
    return Occupant::Unnamable;
  if (!file)
    return Unreadable(error);

  const uint64_t fileSize = file->Size();
  Bytes start(std::min(AlignUp(sizeof(VolumeHeader), space.GetAlignment()), fileSize));
  file->Read(start);
  if (file->HasError())
    return Unreadable(file->TakeError());
  if (!StartsAsVolume(start, fileSize, archiveId, number))
    return Occupant::Stranger;
  if (fileSize < sizeof(VolumeHeader))
    return Occupant::Leftover;

  VolumeTable table;
  const Common::Error footer = CheckLastVolume(*file, ByteView(start).Read<VolumeHeader>(), table);
  if (footer.Is(FileError::NotLastVolume))
    return Occupant::Leftover;
  // A footer that no longer reads as one may have held a commit.
  if (!footer || footer.Is(FileError::Corrupted) || footer.Is(FileError::EndOfFile))
    return Occupant::MaybeCommitted;
  return Unreadable(footer);
}

// Names the file that the new volume would have to replace.
Common::Error Occupied(std::u16string_view name, const Common::ErrorSite& site = {}) {
  return Common::Error(site, FileError::AlreadyExists, MessageOf(FileError::AlreadyExists),
                       {{"path", name}});
}

}  // namespace

const VolumeHeader& MultiFileArchiveWriter::Header() {
  if (!header_) {
    header_ = MakeVolumeHeader(base_->archiveId, VolumeNumber(), /*extra=*/0);
    SealVolumeHeader(*header_);
  }
  return *header_;
}

// May return without a file and without a cause: then the cache has to change first.
void MultiFileArchiveWriter::CreateVolume(bool final) {
  if (!AskForVolume())
    return;
  mediaPrepared_ = true;
  cause_ = CaptureError([&] { OpenVolumeFile(final); });
}

// Returns false when the new place has another alignment.
bool MultiFileArchiveWriter::AskForVolume() {
  const Common::Error cause = std::exchange(cause_, {});
  const bool mediaChange = !std::exchange(sizeSplit_, false);
  Common::Error error;
  if (mediaChange) {
    space_->ChangeMedia();
    space_->TakeError();
    mediaPrepared_ = false;
    error = cause;
  }
  if (!base_->callback) {
    ThrowIfFailed(error);
    return true;
  }

  ArchiveCallback& request = DescribeVolume(Kind::VolumeNeeded, error);
  request.mediaChange = mediaChange;
  request.HandleRequest();
  switch (request.answer) {
    case Answer::Cancel:
      throw request.CancelReason();
    case Answer::Format:
      mediaPrepared_ = true;
      space_->FormatDisk();
      error = space_->TakeError();
      break;
    case Answer::FreeSpace:
      LiftReserve(cause);
      [[fallthrough]];
    case Answer::Continue:
      error = {};
      break;
  }
  const uint32_t alignment = alignment_;
  ThrowIfFailed(ApplyCallbackPath());
  ThrowIfFailed(error);
  return alignment_ == alignment;
}

void MultiFileArchiveWriter::OpenVolumeFile(bool final) {
  space_->BeginVolume();
  ThrowIfFailed(space_->TakeError());
  const int64_t limit = space_->GetVolumeLimit(names_.GetName(nameIndex_), final);
  ThrowIfFailed(space_->TakeError());

  int64_t minSize = minVolumeSize_;
  int64_t maxSize = maxVolumeSize_;
  if (limit != kNoSizeLimit) {
    minSize = maxSize = std::min(limit, maxVolumeSize_);
    if (maxSize < minVolumeSize_)
      throw MakeDiskFullError();
    // Such a volume is written in one go, so it waits until the cache holds enough to fill it.
    const uint64_t enough = static_cast<uint64_t>(maxSize) + alignment_ - sizeof(VolumeHeader);
    if (!final && enough > cache_.Length()) {
      cacheLimit_ = enough;
      sizeSplit_ = true;
      return;
    }
    if (final && VolumeNumber() == 1 && maxSize == maxVolumeSize_)
      nameIndex_ = kPlainName;
  }

  if (appending_)
    CheckNameIsFree();
  if (VolumeNumber() == 1) {
    // The numbered name is only the first volume's until the set ends within it. Where Windows
    // could not make that name, no second volume could be named either, so the volume has the
    // plain name at once.
    if (nameIndex_ == 1 && !FitsOneWindowsName(names_.GetName(1)))
      nameIndex_ = kPlainName;
    RemoveStaleFirstVolume();
  }
  const std::u16string name = names_.GetName(nameIndex_);
  if (!FitsOneWindowsName(name))
    throw MakeNameTooLongError(name);
  file_ = Opened(space_->Create(name, minSize, maxSize), *space_);
}

// A first volume has two possible names, and a reader must not find an older archive by the other.
void MultiFileArchiveWriter::RemoveStaleFirstVolume() {
  const std::u16string other = names_.GetName(nameIndex_ == kPlainName ? 1 : kPlainName);
  space_->RemoveFile(other);
  const Common::Error error = space_->TakeError();
  // What the system answers for a name too long to make is no file that a reader could find.
  if (error.Is(FileError::NotFound) || IsNameTooLong(error) ||
      (error && !FitsOneWindowsName(other)))
    return;
  if (error.Is(FileError::Remove))
    throw MakeError(FileError::Create, error);
  ThrowIfFailed(error);
}

void MultiFileArchiveWriter::CheckNameIsFree() {
  uint32_t number = VolumeNumber();
  std::u16string name = names_.GetName(nameIndex_);
  Occupant occupant = Inspect(*space_, name, base_->archiveId, number);
  // The new volume could not have a name that Windows or the system cannot hold.
  if (occupant == Occupant::Unnamable)
    throw MakeNameTooLongError(name);
  if (occupant == Occupant::Stranger)
    throw Occupied(name);
  // Volumes without a footer are no leftovers if they lead up to one that the search missed; none
  // follows under a name that could not be held.
  while (occupant == Occupant::Leftover) {
    ++number;
    name = names_.GetName(number);
    occupant = Inspect(*space_, name, base_->archiveId, number);
  }
  if (occupant == Occupant::MaybeCommitted)
    throw Occupied(name);
}

// Withdraws a volume that holds nothing yet.
void MultiFileArchiveWriter::DiscardVolume() {
  space_->CloseFile(std::move(file_));
  space_->RemoveFile(names_.GetName(nameIndex_));
  space_->TakeError();
}

// `error` is what ended the volume, if anything did.
void MultiFileArchiveWriter::FinishVolume(Common::Error error, bool final, bool archiveEnds) {
  sizeSplit_ = space_->CloseFile(std::move(file_));
  space_->TakeError();
  const bool quotaStop = error.Is(FileError::QuotaViolated);
  const std::u16string folder = space_->GetDirectoryPath();
  createdVolumes_.push_back(folder + names_.GetName(nameIndex_));
  ReportVolume(error, /*withNextName=*/true);

  if (archiveEnds && !error && MayRenameFirstVolume() && !space_->KeepFirstVolumeName()) {
    RenameFirstVolume(error);
    createdVolumes_.back() = folder + names_.GetName(nameIndex_);
    ReportVolume(error, /*withNextName=*/false);
  }

  base_->volumes.push_back({Header().volumeId, volumeBytes_ - sizeof(VolumeHeader)});
  header_.reset();
  volumeBytes_ = 0;
  nameIndex_ = VolumeNumber();
  cacheLimit_ = chunkSize_;
  cause_ = error;
  if (!sizeSplit_ && !final && !quotaStop) {
    space_->EndVolume();
    ThrowIfFailed(space_->TakeError());
  }
}

void MultiFileArchiveWriter::RenameFirstVolume(Common::Error& error) {
  space_->RenameFile(names_.GetName(1), names_.GetName(kPlainName));
  error = space_->TakeError();
  if (!error)
    nameIndex_ = kPlainName;
  // The numbered name serves as well.
  if (error.Is(FileError::DiskFull) || error.Is(FileError::NotSupported))
    error = {};
}

ArchiveCallback& MultiFileArchiveWriter::DescribeVolume(Kind kind, const Common::Error& error) {
  ArchiveCallback& request = *base_->callback;
  request.Reset();
  request.direction = ArchiveCallback::Direction::Write;
  request.kind = kind;
  request.error = error;
  request.volumeNumber = VolumeNumber();
  request.volumeId = Header().volumeId;
  request.archiveId = base_->archiveId;
  request.directory = space_->GetDirectoryPath();
  request.fileName = names_.GetName(nameIndex_);
  request.volumePath = names_.GetName(nameIndex_ + 1);
  request.writeCount = writeCount_;
  return request;
}

// Tells the callback of the completed volume. Its answer may clear `error`.
void MultiFileArchiveWriter::ReportVolume(Common::Error& error, bool withNextName) {
  if (!base_->callback)
    return;
  ArchiveCallback& request = DescribeVolume(Kind::VolumeCompleted, error);
  request.volumeSize = volumeBytes_;
  if (!withNextName)
    request.volumePath.clear();
  request.HandleRequest();

  const Common::Error pathError = ApplyCallbackPath();
  if (request.answer == Answer::Cancel)
    throw request.CancelReason();
  if (request.answer == Answer::FreeSpace)
    LiftReserve(error);
  if (request.answer == Answer::FreeSpace || request.answer == Answer::Continue)
    error = {};
  if (pathError)
    error = pathError;
}

void MultiFileArchiveWriter::LiftReserve(const Common::Error& cause) {
  if (!cause.FindCode(FileError::QuotaViolated))
    return;
  FreeSpaceReserveRequest request;
  space_->IOCTL(request);
  space_->TakeError();
}

// Moves to the path that the callback supplied. It names the current volume exactly, and later
// ones by their number.
Common::Error MultiFileArchiveWriter::ApplyCallbackPath() {
  std::u16string_view path = base_->callback->volumePath;
  if (path.empty())
    return {};
  const Common::Error refusal = base_->PassCredentials(*space_);
  if (path == names_.GetName(nameIndex_ + 1))
    return refusal;

  space_->ChangeDirectory(path);
  if (space_->HasError())
    return space_->TakeError();
  alignment_ = space_->GetAlignment();
  names_.SetName(path);
  nameIndex_ = kPlainName;
  return {};
}

// Newest first, and no further than the first failure: a footer must not outlive a volume that it
// lists.
void MultiFileArchiveWriter::RemoveUnfinishedVolumes() {
  if (file_) {
    space_->CloseFile(std::move(file_));
    space_->RemoveFile(names_.GetName(nameIndex_));
    ThrowIfFailed(space_->TakeError());
  }
  for (; !createdVolumes_.empty(); createdVolumes_.pop_back()) {
    std::u16string_view name = createdVolumes_.back();
    space_->ChangeDirectory(name);
    ThrowIfFailed(space_->TakeError());
    space_->RemoveFile(name);
    ThrowIfFailed(space_->TakeError());
    if (!base_->callback)
      continue;
    ArchiveCallback& request = *base_->callback;
    request.Reset();
    request.direction = ArchiveCallback::Direction::Write;
    request.kind = Kind::VolumeRemoved;
    request.directory = space_->GetDirectoryPath();
    request.fileName = name;
    request.HandleRequest();
  }
}

}  // namespace backupmedia
