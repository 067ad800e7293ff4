#include "backup/archive_reader.h"

#include <algorithm>

#include "backup/archive_support.h"
#include "backup/speed_limiter.h"
#include "file/windows_path.h"

namespace backupmedia {
namespace {

constexpr uint32_t kReadAheadVolumes = 32;
constexpr uint32_t kReadGranularity = 4096;
constexpr uint64_t kVolumeInfoLockLength = uint64_t{1} << 32;

uint64_t ModificationTimeOf(i_dir& dir, std::u16string_view path) {
  const auto folder = dir.OpenDirByPath(path);
  dir.TakeError();
  const auto entry = folder ? folder->GetIterator(path) : nullptr;
  return entry ? entry->ModificationTime() : 0;
}

ArchiveVolumeInfo::Kind KindOf(uint32_t magic) {
  if (magic == kPlainLastVolumeMagic)
    return ArchiveVolumeInfo::Kind::PlainLastVolume;
  return magic == kBackupVolumeMagic ? ArchiveVolumeInfo::Kind::BackupVolume
                                     : ArchiveVolumeInfo::Kind::TapeVolume;
}

// What a volume shows while an append writes it, once an append was cut off, or once it is
// damaged: then the archive is as of the footer before it. Any other failure is the machine's, and
// says nothing of the volume.
bool IsUnfinishedOrDamaged(const Common::Error& error) {
  return error.Is(FileError::Corrupted) || error.Is(FileError::EndOfFile) ||
         IsHeldByAnother(error) || error.Is(FileError::NotLastVolume) ||
         (error.Is(FileError::NotFound) && error.FindCode(FileError::Corrupted));
}

ArchiveVolumeInfo::Role RoleOf(ri_file& file, const VolumeHeader& header) {
  if (header.IsContainer())
    return ArchiveVolumeInfo::Role::Container;
  // This fails for a volume that is being written.
  file.LockShared(0, kVolumeInfoLockLength, /*wait=*/false);
  if (auto error = file.TakeError(); error && !error.Is(FileError::NotSupported))
    throw error;

  VolumeTable table;
  const Common::Error error = CheckLastVolume(file, header, table);
  if (error.Is(FileError::NotLastVolume))
    return ArchiveVolumeInfo::Role::Middle;
  ThrowIfFailed(error);
  return ArchiveVolumeInfo::Role::Last;
}

}  // namespace

ReaderFileSpace::ReaderFileSpace(i_dir& root) : root_(Opened(root.OpenDir(u"."), root)) {
  std::u16string_view here = u".";
  SetDirectory(here);
}

void ReaderFileSpace::SetDirectory(std::u16string_view& path) {
  auto folder = Opened(root_->OpenDirByPath(path), *root_);
  if (current_ && current_->CompareDir(folder.get()) == DirRelation::Same)
    return;
  current_ = std::move(folder);
  const auto kind = current_->GetDriveKind();
  removable_ = kind != EntryKind::FixedDrive && kind != EntryKind::RemoteDrive;
}

MultiFileArchiveReader::MultiFileArchiveReader(ReaderFileSpace space, std::u16string_view name,
                                               std::shared_ptr<ArchiveBase> base)
    : base_(std::move(base)), space_(std::move(space)), names_(name) {}

Common::Error MultiFileArchiveReader::OpenVolumeFile(uint32_t nameIndex, OpenedVolume& volume) {
  const std::u16string name = names_.GetName(nameIndex);
  // No volume can have a name that the system cannot hold.
  if (!FitsOneWindowsName(name))
    return MakeError(FileError::NotFound);
  volume.file = space_.Current().OpenI(name, /*share=*/false);
  if (!volume.file) {
    const Common::Error error = OpenFailure(space_.Current());
    return IsNameTooLong(error) ? MakeError(FileError::NotFound, error) : error;
  }
  volume.nameIndex = nameIndex;
  volume.removable = space_.IsRemovable();
  return ReadVolumeHeader(*volume.file, volume.header, /*allowContainer=*/false);
}

Common::Error MultiFileArchiveReader::OpenVolumeAs(uint32_t index, uint32_t nameIndex) {
  OpenedVolume volume;
  if (auto error = OpenVolumeFile(nameIndex, volume))
    return error;
  // The volume is not there, but in its place stands one of another place or archive.
  if (volume.header.volumeNumber != index + 1 || volume.header.archiveId != base_->archiveId) {
    return MakeError(FileError::NotFound, MakeError(FileError::Corrupted));
  }
  // The same place in a copy of the archive that was continued differently.
  if (tableIsFinal_ && volume.header.volumeId != base_->volumes[index].volumeId) {
    return MakeError(FileError::Corrupted);
  }
  open_.emplace(index, std::move(volume));
  return {};
}

Common::Error MultiFileArchiveReader::OpenVolume(uint32_t index) {
  if (open_.contains(index))
    return {};
  if (magic_ == kPlainLastVolumeMagic) {
    const bool last = index + 1 == base_->volumes.size();
    return OpenVolumeAs(index, last ? ArchiveNameGenerator::kPlainName : index + 1);
  }
  const Common::Error error = OpenVolumeAs(index, index + 1);
  if (!error.Is(FileError::NotFound))
    return error;
  const Common::Error plain = OpenVolumeAs(index, ArchiveNameGenerator::kPlainName);
  return plain.Is(FileError::NotFound) ? error : plain;
}

// Returns whether to try again; if not, `error` is what to fail with.
bool MultiFileArchiveReader::VolumeOpenErrorCallback(uint32_t index, Common::Error& error) {
  if (!base_->callback)
    return false;
  ArchiveCallback& request = *base_->callback;
  const std::u16string name = names_.GetName(index + 1);
  request.Reset();
  request.kind = ArchiveCallback::Kind::VolumeNeeded;
  request.mediaChange = true;
  request.volumePath = name;
  request.error = error;
  request.archiveId = base_->archiveId;
  request.volumeNumber = index + 1;
  request.volumeId = base_->volumes[index].volumeId;
  request.readCount = readCount_;
  request.HandleRequest();

  if (request.answer == ArchiveCallback::Answer::Cancel) {
    error = request.CancelReason();
    return false;
  }
  if (!request.volumePath.empty() && request.volumePath != name) {
    // Credentials that were refused show when the folder is opened.
    base_->PassCredentials(space_.Root());
    std::u16string_view path = request.volumePath;
    space_.SetDirectory(path);
    names_.SetName(path);
  }
  return true;
}

void MultiFileArchiveReader::InitArchive(bool search) {
  Guard([&] {
    const uint32_t initial = FindInitialVolume();
    if (magic_ == kPlainLastVolumeMagic) {
      FindPlainLastVolume(initial);
    } else {
      if (initial != 0 && names_.StripSuffix(initial + 1, &space_.Current())) {
        mayBeNamedAfterFirstVolume_ = false;
      }
      if (search) {
        SearchLastVolume(initial);
      } else {
        ThrowIfFailed(OpenAndCheckLastVolume(initial));
      }
    }
    CheckVolumeIDs();
  });
}

// Opens the named volume, or else volume 1, and returns its index.
uint32_t MultiFileArchiveReader::FindInitialVolume() {
  OpenedVolume volume;
  const Common::Error error = OpenVolumeFile(ArchiveNameGenerator::kPlainName, volume);
  mayBeNamedAfterFirstVolume_ = !error;
  if (error && !error.Is(FileError::NotFound))
    throw error;
  if (error) {
    // The name is that of the set; volume 1 may have the numbered one. Where that file cannot be
    // read, whether it is volume 1 cannot be told.
    const Common::Error first = OpenVolumeFile(1, volume);
    if (first && !first.Is(FileError::NotFound) && !IsUnfinishedOrDamaged(first))
      throw first;
    if (first || volume.header.volumeNumber != 1)
      throw error;
  }
  magic_ = volume.header.magic;
  base_->archiveId = volume.header.archiveId;
  const uint32_t index = volume.header.volumeNumber - 1;
  open_.emplace(index, std::move(volume));
  return index;
}

void MultiFileArchiveReader::FindPlainLastVolume(uint32_t initial) {
  if (const Common::Error notLast = OpenAndCheckLastVolume(initial)) {
    if (!names_.StripSuffix(initial + 1, &space_.Current()))
      throw notLast;
    OpenedVolume volume;
    const Common::Error error = OpenVolumeFile(ArchiveNameGenerator::kPlainName, volume);
    if (error.Is(FileError::NotFound))
      throw MakeError(FileError::NotLastVolume, error);
    ThrowIfFailed(error);
    const VolumeHeader header = volume.header;
    if (header.magic != magic_ || header.archiveId != base_->archiveId ||
        header.volumeNumber <= initial + 1) {
      throw MakeError(FileError::Corrupted);
    }
    ThrowIfFailed(CheckLastVolume(*volume.file, header, base_->volumes));
    open_.emplace(header.volumeNumber - 1, std::move(volume));
  }
  lastVolumeTime_ =
      ModificationTimeOf(space_.Current(), names_.GetName(ArchiveNameGenerator::kPlainName));
}

// Every append leaves the footer before it in place, so the last of them is wanted. A volume of
// this archive behind it whose footer cannot be read held a later one, or an unfinished append:
// the archive opens without it, and says so.
void MultiFileArchiveReader::SearchLastVolume(uint32_t initial) {
  Common::Error reason;
  Common::Error beyond;
  uint32_t beyondIndex = 0;
  for (uint32_t index = initial; index < ArchiveNameGenerator::kBaseName; ++index) {
    const Common::Error error = OpenAndCheckLastVolume(index);
    // Only a volume that is not there makes the one before it a middle volume without a last.
    const bool missing = error.Is(FileError::NotFound) && !error.FindCode(FileError::Corrupted);
    // Where the volume could not be read, its footer may be the newest.
    if (error && !missing && !IsUnfinishedOrDamaged(error))
      throw error;
    if (!error) {
      beyond = {};
    } else if (!beyond && !error.Is(FileError::NotFound)) {
      beyond = error;
      beyondIndex = index;
    }
    const bool goOn = !error || error.Is(FileError::NotLastVolume);
    if (goOn || !reason || !missing)
      reason = error.Is(FileError::NotFound) && !missing ? MakeError(FileError::Corrupted, error)
                                                         : error;
    if (!goOn)
      break;
  }
  for (uint32_t index = initial; base_->volumes.empty() && index-- > 0;) {
    const Common::Error error = OpenAndCheckLastVolume(index);
    if (!error.Is(FileError::NotLastVolume))
      ThrowIfFailed(error);
  }
  if (base_->volumes.empty())
    ThrowIfFailed(reason);
  if (beyond) {
    const std::u16string name = names_.GetName(beyondIndex + 1);
    passedOver_ =
        Common::Error(Common::ErrorSite(), FileError::Corrupted,
                      u"A volume of the archive whose footer cannot be read was passed "
                      u"over: the archive is as of an earlier footer.",
                      {{"path", std::u16string_view(name)}, {"volume", uint64_t{beyondIndex} + 1}});
    passedOver_.Add(beyond);
  }
}

// Takes the volume's table if it has one.
Common::Error MultiFileArchiveReader::OpenAndCheckLastVolume(uint32_t index) {
  Common::Error error = OpenVolume(index);
  if (error && index == 1 && mayBeNamedAfterFirstVolume_ &&
      names_.StripSuffix(1, &space_.Current())) {
    error = OpenVolume(index);
  }
  if (error)
    return error;
  const OpenedVolume& volume = open_.at(index);
  VolumeTable table;
  error = CheckLastVolume(*volume.file, volume.header, table);
  if (!error)
    base_->volumes = std::move(table);
  return error;
}

void MultiFileArchiveReader::CheckVolumeIDs() {
  const VolumeTable& table = base_->volumes;
  if (table.empty())
    throw MakeError(FileError::Corrupted);
  std::erase_if(open_, [&](const auto& entry) { return entry.first >= table.size(); });
  for (const auto& [index, volume] : open_) {
    if (volume.header.volumeId != table[index].volumeId)
      throw MakeError(FileError::Corrupted);
  }
  tableIsFinal_ = true;
}

// Returns the archive's size. A writer that shares the table may have added to it.
int64_t MultiFileArchiveReader::CalculateVolumesPositions() {
  for (size_t i = positions_.size() - 1; i < base_->volumes.size(); ++i) {
    positions_.push_back(static_cast<int64_t>(positions_.back() + base_->volumes[i].size));
  }
  return positions_.back();
}

uint32_t MultiFileArchiveReader::FindVolume(int64_t position) const {
  return static_cast<uint32_t>(std::ranges::upper_bound(positions_, position) - positions_.begin() -
                               1);
}

void MultiFileArchiveReader::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Guard([&] {
    const int64_t size = CalculateVolumesPositions();
    if (position_ < 0 || position_ >= size)
      return;
    buffer = buffer.first(std::min<uint64_t>(buffer.size(), size - position_));

    std::set<uint32_t> alreadyRead;
    while (done < buffer.size()) {
      const uint32_t index = FindVolume(position_);
      const ByteSpan rest = buffer.subspan(done);
      const ByteSpan part =
          rest.first(std::min<uint64_t>(rest.size(), positions_[index + 1] - position_));
      if (alreadyRead.erase(index) != 0) {
        position_ += std::ssize(part);
        done += part.size();
        continue;
      }
      if (!open_.contains(index))
        ReadAhead(index, rest, alreadyRead);
      ReadPart(index, part, done);
    }
  });
}

// Reads from an open volume, which is closed again on failure.
Common::Error MultiFileArchiveReader::DoRead(uint32_t index, int64_t position, ByteSpan buffer,
                                             uint64_t& done) {
  OpenedVolume& volume = open_.at(index);
  if (volume.position != position) {
    const auto distance = static_cast<uint64_t>(position - positions_[index]);
    volume.file->Seek(static_cast<int64_t>(volume.header.dataOffset + distance));
  }
  volume.file->Read(buffer, done);
  volume.position = position + static_cast<int64_t>(done);
  if (done > 0)
    ++readCount_;

  Common::Error error = volume.file->TakeError();
  if (!error && done != buffer.size())
    error = MakeError(FileError::Corrupted);
  if (error)
    open_.erase(index);
  return error;
}

// Opening a volume may mean changing the medium, so the open volumes behind it are read first.
// `buffer` begins at the read position.
void MultiFileArchiveReader::ReadAhead(uint32_t missing, ByteSpan buffer,
                                       std::set<uint32_t>& alreadyRead) {
  for (uint32_t index = missing + 1; index - missing < kReadAheadVolumes; ++index) {
    const auto offset = static_cast<uint64_t>(positions_[index] - position_);
    if (offset >= buffer.size())
      return;
    if (!open_.contains(index) || alreadyRead.contains(index))
      continue;
    const uint64_t size = std::min<uint64_t>(buffer.size() - offset, base_->volumes[index].size);
    uint64_t done = 0;
    // A failure is met again, and reported, when that volume's turn comes.
    if (DoRead(index, positions_[index], buffer.subspan(offset, size), done))
      return;
    alreadyRead.insert(index);
  }
}

// Reads from one volume at the read position, with the callback's help, and adds to `done`.
void MultiFileArchiveReader::ReadPart(uint32_t index, ByteSpan part, uint64_t& done) {
  while (!part.empty()) {
    uint64_t count = 0;
    Common::Error error = OpenVolume(index);
    if (!error)
      error = DoRead(index, position_, part, count);
    position_ += static_cast<int64_t>(count);
    done += count;
    part = part.subspan(count);
    if (!error)
      return;
    std::erase_if(open_, [](const auto& entry) { return entry.second.removable; });
    if (!VolumeOpenErrorCallback(index, error))
      throw error;
  }
}

uint64_t MultiFileArchiveReader::Seek(int64_t position) {
  return HasError() ? 0 : static_cast<uint64_t>(position_ = position);
}

uint64_t MultiFileArchiveReader::SeekRel(int64_t delta) {
  return Seek(Offset(position_, delta));
}

uint64_t MultiFileArchiveReader::SeekEnd(int64_t delta) {
  return Seek(Offset(Size(), delta));
}

uint64_t MultiFileArchiveReader::Size() {
  return Guard([&] { return CalculateVolumesPositions(); });
}

void MultiFileArchiveReader::IOCTL(ControlRequest& request) {
  Guard([&] {
    CalculateVolumesPositions();
    if (auto* count = request.As<VolumeCountRequest>()) {
      count->count = static_cast<uint32_t>(base_->volumes.size());
    } else if (auto* preload = request.As<PreloadRequest>()) {
      Preload(*preload);
    } else if (auto* time = request.As<ArchiveTimeRequest>()) {
      time->time = lastVolumeTime_;
      // The ids of stored backup points were derived from exactly this value.
      time->identity = base_->archiveId | uint64_t{kBackupVolumeMagic} << 32;
    } else if (auto* bounds = request.As<VolumeBoundsRequest>()) {
      Describe(*bounds);
    } else if (auto* info = request.As<VolumeInfoRequest>()) {
      Describe(*info);
    } else if (request.As<DismountRequest>()) {
      CloseAllVolumes();
    } else if (auto* passed = request.As<PassedOverRequest>()) {
      passed->passedOver = passedOver_;
    } else if (auto* next = request.As<NextVolumeNameRequest>()) {
      if (magic_ == kPlainLastVolumeMagic)
        throw MakeError(FileError::NotSupported);
      // As the appender's writer names it.
      next->name = names_.GetName(static_cast<uint32_t>(base_->volumes.size() + 1));
    } else if (auto* append = request.As<AppendBlockerRequest>()) {
      // As the appender's writer, and then its own check, would refuse.
      if (magic_ == kPlainLastVolumeMagic) {
        append->blocker = MakeError(FileError::NotSupported);
      } else {
        CheckVolumeSizes();
        append->blocker = TakeError();
      }
    } else {
      throw MakeError(FileError::NotSupported);
    }
  });
}

void MultiFileArchiveReader::Preload(const PreloadRequest& request) {
  if (request.length < 1)
    return;
  if (request.start < 0 || request.length > positions_.back() - request.start) {
    throw MakeError(FileError::EndOfFile);
  }
  const int64_t end = request.start + request.length;
  for (uint32_t index = FindVolume(request.start); positions_[index] < end; ++index) {
    OpenVolumeOrAsk(index);
  }
}

// A volume that is not found goes to the callback once.
void MultiFileArchiveReader::OpenVolumeOrAsk(uint32_t index) {
  Common::Error error = OpenVolume(index);
  if (error.Is(FileError::NotFound) && VolumeOpenErrorCallback(index, error)) {
    error = OpenVolume(index);
  }
  ThrowIfFailed(error);
}

void MultiFileArchiveReader::CheckVolumeSizes() {
  Guard([&] {
    for (uint32_t index = 0; index < base_->volumes.size(); ++index) {
      const bool wasOpen = open_.contains(index);
      // A volume that is not at hand cannot be short; the callback is asked for it only when its
      // data is read.
      const Common::Error error = OpenVolume(index);
      if (error.Is(FileError::NotFound))
        continue;
      ThrowIfFailed(error);
      OpenedVolume& volume = open_.at(index);
      const uint64_t size = volume.file->Size();
      ThrowIfFailed(volume.file->TakeError());
      if (size < volume.header.dataOffset + base_->volumes[index].size) {
        const std::u16string name = names_.GetName(volume.nameIndex);
        throw Common::Error(Common::ErrorSite(), FileError::Corrupted,
                            MessageOf(FileError::Corrupted),
                            {{"path", std::u16string_view(name)}, {"volume", uint64_t{index} + 1}});
      }
      if (!wasOpen) {
        open_.erase(index);
      }
    }
  });
}

void MultiFileArchiveReader::Describe(VolumeInfoRequest& request) const {
  int64_t position = request.position;
  if (position < 0 && request.index == VolumeInfoRequest::kCurrentVolume) {
    position = position_;
  } else if (position < 0 && request.index < base_->volumes.size()) {
    position = positions_[request.index];
  }
  if (position < 0 || position >= positions_.back())
    throw MakeError(FileError::EndOfFile);
  request.index = FindVolume(position);
  request.start = positions_[request.index];
  request.length = positions_[request.index + 1] - request.start;
}

void MultiFileArchiveReader::Describe(VolumeBoundsRequest& request) const {
  if (position_ < 0 || position_ >= positions_.back())
    throw MakeError(FileError::EndOfFile);
  uint32_t first = FindVolume(position_);
  uint32_t last = first;
  while (first > 0 && open_.contains(first - 1))
    --first;
  while (open_.contains(last + 1))
    ++last;
  request.start = positions_[first];
  request.length = positions_[last + 1] - request.start;
}

std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir& dir, std::u16string_view name,
                                              std::unique_ptr<ArchiveCallback> callback,
                                              Common::Error& error, bool search, int64_t speed) {
  std::unique_ptr<ri_file> archive;
  error = CaptureError([&] {
    ReaderFileSpace space(dir);
    space.SetDirectory(name);
    auto reader = std::make_unique<MultiFileArchiveReader>(
        std::move(space), name, std::make_shared<ArchiveBase>(std::move(callback)));
    reader->InitArchive(search);
    reader->ThrowIfError();
    archive = CreateReadSpeedLimiter(std::move(reader), speed, kReadGranularity);
  });
  return archive;
}

Common::Error GetArchiveVolumeInfo(i_dir& dir, std::u16string_view name, ArchiveVolumeInfo& info) {
  return CaptureError([&] {
    const auto file = Opened(dir.OpenI(name, /*share=*/true), dir);
    VolumeHeader header{};
    ThrowIfFailed(ReadVolumeHeader(*file, header, /*allowContainer=*/true));
    info = {.kind = KindOf(header.magic),
            .volumeNumber = header.volumeNumber,
            .archiveId = header.archiveId,
            .volumeId = header.volumeId,
            .role = RoleOf(*file, header),
            .modificationTime = ModificationTimeOf(dir, name)};
  });
}

}  // namespace backupmedia
