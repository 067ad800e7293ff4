/*
 * Answers queries about the items of a loaded backup image: points in time and the disks, volume
 * groups, partitions and extra files listed after them. The plain getters read the item list and
 * fall back to a neutral value, such as null, an empty name or PointKind::Full, when the index
 * names no point. Calls that can fail run in CatchErrors, which turns a thrown error into the
 * returned one. The public calls that touch the archive hold the image lock meanwhile, and archive
 * requests leave their failure in the archive's error state, from where TakeError fetches it.
 */
#include "common/clock.h"
#include "resizer/backup/disk_stream.h"
#include "resizer/backup/extra_file_stream.h"
#include "resizer/backup/image_reader_imp.h"

namespace resizer {
BackupImageReaderImp::BackupImageReaderImp(std::unique_ptr<ri_file> archive)
    : BackupImageDivedirImp(std::move(archive)), localBiasSeconds_(GetTimeZoneBiasMs() / 1000) {}

ImageItemType BackupImageReaderImp::GetItemType(uint32_t index) const {
  const ImageItem* item = GetItem(index);
  return item != nullptr ? item->Type() : ImageItemType::None;
}

const PointInTime& BackupImageReaderImp::RequirePoint(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  if (point == nullptr) {
    throw InternalError("not point-in-time");
  }
  return *point;
}

const PointInTime* BackupImageReaderImp::GetLastPit() const {
  const std::optional<uint32_t> index = FindLastPoint();
  return index ? Find<PointInTime>(*index) : nullptr;
}

// The trailer's copy of the last point wins over the item list. The result is null only if the
// trailer has none and the list holds no point either.
const PointIdentity* BackupImageReaderImp::LastIdentity() const {
  return trailer_.lastPoint ? &*trailer_.lastPoint : GetLastPit();
}

// A point with a time zone bias of its own needs no shift. One with kNoTimeZoneBias gets this
// machine's bias, read once at construction: a creation time of 1000000 and a bias of 7200000 ms
// give 1000000 + 7200 = 1007200. The sum is made in 64 bits and then cut to 32.
uint32_t BackupImageReaderImp::UtcTime(const PointIdentity* point) const {
  if (point == nullptr) {
    return 0;
  }
  const int64_t bias = point->timeZoneBias == kNoTimeZoneBias ? localBiasSeconds_ : 0;
  return static_cast<uint32_t>(point->creationTime + bias);
}

PointKind BackupImageReaderImp::GetLastPitKind() const {
  const PointIdentity* point = LastIdentity();
  return point != nullptr ? point->kind : PointKind::Full;
}

const ImageId* BackupImageReaderImp::GetLastPitId() const {
  const PointIdentity* point = LastIdentity();
  return point != nullptr ? &point->id : nullptr;
}

// The answer must come from the same source as LastIdentity, so the trailer's flag is used exactly
// when the trailer describes the last point.
bool BackupImageReaderImp::LastPitHasFlaggedPartition() const {
  if (trailer_.lastPoint) {
    return trailer_.lastPointIsSectorBySector;
  }
  return HasSectorBySectorPartition(FindLastPoint().value_or(0));
}

PointKind BackupImageReaderImp::GetPitKind(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? point->kind : PointKind::Full;
}

std::u16string_view BackupImageReaderImp::GetPitName(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? point->name : std::u16string_view();
}

int32_t BackupImageReaderImp::GetPitTimeZoneBias(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? point->timeZoneBias : kNoTimeZoneBias;
}

const ImageId* BackupImageReaderImp::GetPitId(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? &point->id : nullptr;
}

const ImageId* BackupImageReaderImp::GetPitSecondaryId(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? &point->secondaryId : nullptr;
}

PointSizes BackupImageReaderImp::Sizes(uint32_t index) const {
  const auto* point = Find<PointInTime>(index);
  return point != nullptr ? point->sizes : PointSizes();
}

Common::Error BackupImageReaderImp::GetMetaInformation(uint32_t index, std::string& text) {
  return CatchErrors([&] {
    const PointInTime& point = RequirePoint(index);
    // Cleared only after the index has proved to be a point, so a wrong index leaves the caller's
    // text alone, while a point without meta information succeeds with an empty text.
    text.clear();
    if (point.metaInformation.Empty()) {
      return;
    }
    const ImageLock::Guard guard = Lock();
    const Bytes plain = CreateDecompressor(point.metaCompression)
                            ->Process(ReadRegion(Archive(), point.metaInformation));
    text.assign(plain.begin(), plain.end());
  });
}

// The caller must hold the lock: the request's failure is kept in the archive until TakeError
// removes it, and another request in between would mix up the two.
backupmedia::VolumeInfoRequest BackupImageReaderImp::FindVolume(uint64_t position) {
  backupmedia::VolumeInfoRequest volume;
  volume.position = static_cast<int64_t>(position);
  Archive().IOCTL(volume);
  if (Archive().HasError()) {
    throw Archive().TakeError();
  }
  return volume;
}

// The extent runs from the point's start to the start of the volume that holds the next point, or
// to endPosition_ for the last point. With this point at 100, the next at 1000 and that one's
// volume starting at 900, the length is 800. Positions past endPosition_ are refused before the
// archive is asked about them.
backupmedia::PreloadRequest BackupImageReaderImp::PointExtent(uint32_t index) {
  const uint64_t start = RequirePoint(index).startPosition;
  const auto* next = Find<PointInTime>(NextPoint(index));
  if (start > endPosition_ || (next != nullptr && next->startPosition > endPosition_)) {
    throw CorruptImage();
  }
  backupmedia::PreloadRequest extent;
  extent.start = static_cast<int64_t>(start);
  const int64_t end =
      next != nullptr ? FindVolume(next->startPosition).start : static_cast<int64_t>(endPosition_);
  extent.length = end - extent.start;
  return extent;
}

Common::Error BackupImageReaderImp::GetPitVolumeInfos(
    uint32_t index, std::vector<backupmedia::VolumeInfoRequest>& volumes) {
  volumes.clear();
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    const backupmedia::PreloadRequest extent = PointExtent(index);
    backupmedia::VolumeInfoRequest volume = FindVolume(extent.start);
    // Only volumes that end within the extent are listed. With an extent from 100 to 900, a volume
    // from 500 to 900 still counts and one from 500 to 901 ends the walk.
    while (volume.start + volume.length <= extent.start + extent.length) {
      volumes.push_back(volume);
      // From here on the volumes are stepped through by index, so the position of the first lookup
      // is replaced by -1.
      volume.position = -1;
      ++volume.index;
      Archive().IOCTL(volume);
      const Common::Error error = Archive().TakeError();
      // Running out of volumes is the normal end for the last point. On another error the volumes
      // gathered so far stay in the caller's list.
      if (error.Is(FileError::EndOfFile)) {
        return;
      }
      if (error) {
        throw error;
      }
    }
  });
}

bool BackupImageReaderImp::EnsurePitExists(uint32_t index) {
  const Common::Error error = CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    backupmedia::PreloadRequest extent = PointExtent(index);
    SendIfSupported(Archive(), extent, ResizerError::ReadError);
  });
  // An archive that cannot preload says nothing about whether the point is there, so NotSupported
  // counts as present. Other errors give false.
  return !error || error.Is(FileError::NotSupported);
}

void BackupImageReaderImp::ReleasePreloadedRegions() {
  const ImageLock::Guard guard = Lock();
  // An error that is already pending belongs to an earlier request and is left for its owner.
  // Without this check the final TakeError, meant to drop the outcome of the dismount request,
  // would swallow it.
  if (Archive().HasError()) {
    return;
  }
  backupmedia::DismountRequest request;
  Archive().IOCTL(request);
  (void)Archive().TakeError();
}

// A loaded list always begins with a point in time.
Common::Error BackupImageReaderImp::IndexToStrid(uint32_t index, std::string& strid) const {
  return CatchErrors([&] {
    if (index >= ItemCount()) {
      throw InvalidFileSystem();
    }
    std::optional<std::string> found = GetStrid(index);
    if (!found) {
      throw InternalError("not point-in-time");
    }
    strid = std::move(*found);
  });
}

// Finds the point whose own strid begins the given one, then compares the whole strid with each
// item up to the next point. For a point at 4 followed by one at 7, items 4, 5 and 6 are tried
// with offsets 0, 1 and 2. The index is written only on a match.
Common::Error BackupImageReaderImp::StridToIndex(std::string_view strid, uint32_t& index) const {
  return CatchErrors([&] {
    for (uint32_t point = 0; point < ItemCount(); point = NextPoint(point)) {
      const ImageId& id = RequirePoint(point).id;
      if (!strid.starts_with(ItemStrid(id, 0))) {
        continue;
      }
      for (uint32_t item = point, end = NextPoint(point); item < end; ++item) {
        if (strid != ItemStrid(id, item - point)) {
          continue;
        }
        index = item;
        return;
      }
      // Once a point's strid has matched as the beginning, later points are not tried, and an
      // unknown item in it ends in InvalidFileSystem.
      break;
    }
    throw InvalidFileSystem();
  });
}

Common::Error BackupImageReaderImp::GetHardDiskImageParameters(uint32_t index,
                                                               HardDiskDescription& description,
                                                               Region& map) const {
  return CatchErrors([&] {
    const auto& disk = Require<HardDiskItem>(index);
    description = disk.description;
    map = disk.map;
  });
}

Common::Error BackupImageReaderImp::GetVolumeGroupParameters(
    uint32_t index, VolumeGroupDescription& description) const {
  return CatchErrors([&] { description = Require<VolumeGroupDescription>(index); });
}

Common::Error BackupImageReaderImp::GetExtraFileImageParameters(uint32_t index,
                                                                ExtraFileDescription& description,
                                                                Region& map) const {
  return CatchErrors([&] {
    const auto& file = Require<ExtraFileItem>(index);
    description = file.description;
    map = file.map;
  });
}

// The error itself is dropped: a wrong index or a failed opening shows only as a null result.
// OpenExtraFile behaves the same way.
std::unique_ptr<Fdisk::SimpleDisk> BackupImageReaderImp::OpenHardDisk(uint32_t index) {
  std::unique_ptr<Fdisk::SimpleDisk> disk;
  (void)CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    disk = OpenDiskStream(Archive(), lock_, Require<HardDiskItem>(index));
  });
  return disk;
}

std::unique_ptr<ri_file> BackupImageReaderImp::OpenExtraFile(uint32_t index) {
  std::unique_ptr<ri_file> file;
  (void)CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    file = OpenExtraFileStream(Archive(), lock_, Require<ExtraFileItem>(index));
  });
  return file;
}

Common::Error BackupImageReaderImp::CopyHardDisk(uint32_t index, Fdisk::SimpleDisk& target,
                                                 const CancelFlag* cancel, ProgressSink* sink,
                                                 uint64_t* counter) {
  return CatchErrors([&] {
    // The lock is held for the whole copy, so calls from other threads that need the archive wait
    // until it ends or is canceled.
    const ImageLock::Guard guard = Lock();
    Progress progress(sink, counter);
    CopyDiskSectors(Archive(), Require<HardDiskItem>(index), target, cancel, progress);
  });
}

Common::Error BackupImageReaderImp::GetPartitionBootEntries(
    uint32_t index, std::vector<PartitionBootEntry>& entries) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    const Region region = Require<PartitionItem>(index).regions.bootEntries;
    // A partition without stored boot entries is no error, and the caller's list is then left as
    // it was passed in.
    if (!region.Empty()) {
      FillBootEntriesUsingBuffer(ReadRegion(Archive(), region), entries);
    }
  });
}

Common::Error BackupImageReaderImp::GetImageChangesId(uint32_t index, std::string& id) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    id = ReadChangeTrackingId(Archive(), Require<PartitionItem>(index).regions);
  });
}

}  // namespace resizer

Common::Error CreateBackupImageReader(std::unique_ptr<ri_file> archive,
                                      std::unique_ptr<BackupImageReader>& reader) {
  // Reset first, so that a constructor that throws leaves the caller with null and not with an
  // earlier reader.
  reader.reset();
  return resizer::CatchErrors(
      [&] { reader = std::make_unique<resizer::BackupImageReaderImp>(std::move(archive)); });
}
