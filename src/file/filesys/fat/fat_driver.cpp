/*
 * Mounts a FAT volume, reports its size and label, allocates and frees clusters and writes back
 * cached sectors. Allocation takes clusters one by one from freeRun_, which is refilled by a
 * search of the FAT when it is empty. The free count starts as a mere difference and becomes
 * absolute once GetAvailableClusters has read the FSInfo sector or counted the FAT.
 * WriteDirtyBuffers sends changed parts of the FAT to its other copies as well where mirroring is
 * on.
 */
#include "file/filesys/fat/fat_driver.h"

#include <cstddef>
#include <vector>

#include "common/text.h"
#include "file/control.h"
#include "file/filesys/capture_error.h"
#include "file/filesys/fat/fat_directory.h"
#include "file/filesys/fat/fat_handler.h"
#include "file/filesys/fat/fat_names.h"
#include "file/filesys/mount_handler.h"

Ref<FileSystemMountHandler> CreateFATDriver(const MountParameters& parameters) {
  return TryCreateDriver<FATDriver>(parameters);
}

Common::Error FATNameNotFound(const Common::ErrorSite& site) {
  return {site, FileError::NotFound};
}

Common::Error FATDiskFull(const Common::ErrorSite& site) {
  return {site, FileError::DiskFull};
}

FATDriver::FATDriver(const MountParameters& parameters)
    : FileSystemDriverWindows(parameters), filter_(parameters.filter) {
  // Sector 0 is read only if the caller did not supply it. The buffer is kept in a variable
  // because the geometry is parsed straight from its data.
  const Buffer sector = parameters.firstSector.empty() ? GetBuffer(0, 1) : Buffer();
  geometry_ = FATGeometry::FromBootSector(sector ? sector.Data() : parameters.firstSector,
                                          SectorSize(), SectorCount());
  handler_ = FATHandler::Create(*this);
}

// The free count is written into a cached sector, so it has to come before the flush. Each step is
// captured on its own, so a failed count does not prevent the flush.
FATDriver::~FATDriver() {
  // Nobody is left to tell of a failure; callers that care flush first.
  (void)CaptureError([&] { WriteFreeCountToFsInfo(); });
  (void)CaptureError([&] { Flush(); });
  ClearDirectoryCache();
}

DriveSpace FATDriver::GetDriveSize() {
  // Widened before multiplying: 2^21 free clusters of 4096 bytes are already 2^33 bytes.
  const uint64_t freeBytes = uint64_t{GetAvailableClusters()} * geometry_.ClusterBytes();
  return {.totalBytes = geometry_.ClusterSector(geometry_.EndCluster()) * SectorSize(),
          .freeBytes = freeBytes,
          .availableBytes = freeBytes,
          .allocationUnit = geometry_.ClusterBytes()};
}

// The boot sector keeps the label unescaped, and a placeholder when there is none.
std::u16string FATDriver::GetVolumeLabel() {
  if (const std::optional<fat::ShortName> label = Directory(0).FindLabel()) {
    return fat::DecodePaddedName(fat::Unescaped(*label));
  }
  const fat::ShortName label = BootSectorLabel();
  return label == fat::kNoNameLabel ? std::u16string() : fat::DecodePaddedName(label);
}

fat::ShortName FATDriver::BootSectorLabel() {
  const Buffer sector = GetBuffer(0, 1);
  return geometry_.IsFat32() ? sector.View().Read<fat::BootSector32>(0).identity.label
                             : sector.View().Read<fat::BootSector16>(0).identity.label;
}

int FATDriver::CompareNames(const file_identifier& first, const file_identifier& second) {
  const auto order = ShortNameOf(first) <=> ShortNameOf(second);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void FATDriver::NormalizeName(std::u16string& name) {
  ToUpper(name);
}

void FATDriver::IOCTL(ControlRequest& request) {
  if (const auto* names = request.As<MakeFilesFirstRequest>()) {
    Directory(0).MakeFilesFirst(names->first, names->second);
    ClearPathCache();  // A directory may have lost its long name.
  } else {
    FileSystemDriver::IOCTL(request);
  }
}

std::unique_ptr<FileSystemDriver::DirectoryObject> FATDriver::OpenDir(uint64_t id) {
  // The subtraction is unsigned, so id 1 wraps to a huge value and is refused too. With 100
  // clusters, the ids 2 to 101 pass, and 0 is the root.
  if (id != 0 && id - fat::kFirstCluster >= geometry_.clusterCount) {
    throw MakeError(FileError::Open);
  }
  return std::make_unique<FATDirectory>(*this, static_cast<uint32_t>(id));
}

FATDriver::FATDirectory& FATDriver::Directory(uint64_t id) {
  return static_cast<FATDirectory&>(GetDirectory(id));
}

FileSystemDriver::Buffer FATDriver::GetCluster(uint32_t cluster, Fill fill) {
  return GetBuffer(geometry_.ClusterSector(cluster), geometry_.sectorsPerCluster, fill);
}

uint32_t FATDriver::ChainLength(uint32_t firstCluster) {
  uint32_t length = 0;
  for (ClusterRun run{.next = firstCluster}; handler_->ReadRun(run);) {
    length += run.Length();
    // A chain cannot hold more clusters than the volume has, so a greater length proves a loop.
    if (length > geometry_.clusterCount) {
      throw MakeError(FileError::Corrupted);
    }
  }
  return length;
}

std::optional<uint32_t> FATDriver::NextFreeCluster() {
  if (freeRun_.Length() == 0 && !handler_->FindFreeRun(freeRun_)) {
    return std::nullopt;
  }
  return freeRun_.start;
}

uint32_t FATDriver::AllocateCluster() {
  if (!NextFreeCluster()) {
    throw FATDiskFull();
  }
  // The cursor and the count change only after the FAT entry is set, so a failure here leaves the
  // cluster available. The count may wrap below zero while it is still a difference.
  handler_->SetEntry(freeRun_.start, fat::kEndOfChain);
  --freeCount_;
  allocationChanged_ = true;
  return freeRun_.start++;
}

uint32_t FATDriver::AllocateRun(uint32_t count) {
  // With the run long enough, successive calls to AllocateCluster return neighbours. Three
  // clusters from 10 are linked 10, 11, 12, and 12 keeps its end mark. The count must be at least
  // 1.
  GrowFreeRun(count);
  const uint32_t first = AllocateCluster();
  for (uint32_t last = first; last != first + count - 1; ++last) {
    handler_->SetEntry(last, AllocateCluster());
  }
  return first;
}

// Moves the allocation cursor on to the first free run of at least `count` clusters.
void FATDriver::GrowFreeRun(uint32_t count) {
  ClusterRun run = freeRun_;
  // A run that straddles the starting point is complete only after a little more than one round.
  for (uint64_t searched = 0; run.Length() < count;) {
    ClusterRun found{.next = run.end};
    if (searched >= uint64_t{geometry_.clusterCount} + count || !handler_->FindFreeRun(found)) {
      throw FATDiskFull();
    }
    // Adds the distance moved, including a wrap to the start. With 100 clusters, going from 90 to
    // a run of 5 up to 8 adds 8 + 100 - 90 = 18: twelve clusters to the end and six from 2 on.
    searched += found.end + (found.start < run.end ? geometry_.clusterCount : 0) - run.end;
    // A find that begins where the run ends extends it; one elsewhere replaces it. The cursor
    // itself stays untouched until the search succeeds.
    run = {found.start == run.end ? run.start : found.start, found.end, found.next};
  }
  freeRun_ = run;
}

void FATDriver::FreeClusterChain(uint32_t firstCluster) {
  // A chain that loops ends at the first cluster that was freed.
  for (ClusterRun run{.next = firstCluster}; handler_->ReadRun(run);) {
    for (uint32_t cluster = run.start; cluster != run.end; ++cluster) {
      handler_->SetEntry(cluster, fat::kFreeCluster);
      // Cached contents of a freed cluster are of no more use and must not be written over its
      // next owner.
      DiscardBuffer(geometry_.ClusterSector(cluster));
      ++freeCount_;
      allocationChanged_ = true;
    }
  }
}

void FATDriver::AbandonClusterChain(uint32_t firstCluster) noexcept {
  (void)CaptureError([&] { FreeClusterChain(firstCluster); });
}

uint32_t FATDriver::GetAvailableClusters() {
  if (geometry_.fsInfoSector != 0 && !freeCountValid_) {
    ReadFreeCountFromFsInfo();
  }
  // A count based on FSInfo is only as good as the stored value. If 5 were stored and 7 clusters
  // have been taken since, the sum wraps to 2^32 - 2, fails the range check and the FAT is counted
  // instead.
  if (!freeCountValid_ || (geometry_.fsInfoSector != 0 && freeCount_ >= geometry_.clusterCount)) {
    freeCount_ = handler_->CountFreeClusters();
    freeCountValid_ = true;
  }
  return freeCount_;
}

// A sector without its signatures is never looked at, or written, again.
void FATDriver::ReadFreeCountFromFsInfo() {
  const auto info = GetBuffer(geometry_.fsInfoSector, 1).View().Read<fat::FsInfoSector>(0);
  if (!info.HasSignatures()) {
    geometry_.fsInfoSector = 0;
    return;
  }
  // Turns the difference into a total: after three allocations, a stored 1000 gives 997.
  // Subtracting the previous stored value lets a repeated read replace the base and not add it
  // twice.
  freeCount_ += info.freeClusters - storedFreeCount_;
  storedFreeCount_ = info.freeClusters;
  freeCountValid_ = storedFreeCount_ < geometry_.clusterCount;
}

void FATDriver::WriteFreeCountToFsInfo() {
  // The last test also holds while the count is still a difference: the stored value is then 0,
  // and equality means no net change.
  if (!allocationChanged_ || geometry_.fsInfoSector == 0 || freeCount_ == storedFreeCount_) {
    return;
  }
  const le32 count = GetAvailableClusters();
  // Tested again because GetAvailableClusters may have found the sector without its signatures and
  // given it up.
  if (geometry_.fsInfoSector != 0) {
    GetBuffer(geometry_.fsInfoSector, 1).Write(offsetof(fat::FsInfoSector, freeClusters), count);
  }
}

// Once one window of the FAT is dirty, the cached windows after it go to every copy as well.
void FATDriver::WriteDirtyBuffers() {
  Common::Error mirrorFailure;
  std::vector<BufferHeader*> unmirrored;
  if (geometry_.mirrorFats) {
    bool mirroring = false;
    const auto end = CachedBuffers().lower_bound(geometry_.RootStart());
    for (auto it = CachedBuffers().lower_bound(geometry_.reservedSectors); it != end; ++it) {
      BufferHeader& window = *it->second;
      mirroring = mirroring || window.dirty;
      if (!mirroring) {
        continue;
      }
      if (Common::Error error = WriteMirrors(window)) {
        mirrorFailure = error;
        unmirrored.push_back(&window);
      }
    }
  }

  // The active FAT and the data are written even if a copy failed.
  const Common::Error failure = CaptureError([&] { FileSystemDriver::WriteDirtyBuffers(); });
  for (BufferHeader* window : unmirrored) {
    // Keeps the window due for writing, so that the next round tries its copies again.
    window->dirty = true;
  }
  if (failure) {
    throw failure;
  }
  if (mirrorFailure) {
    throw MakeError(FileError::Write, mirrorFailure);
  }
}

// Writes a window of the active FAT to the same place in the other copies.
Common::Error FATDriver::WriteMirrors(const BufferHeader& window) {
  Common::Error failure;
  for (uint64_t copy = 0; copy < geometry_.fatCount; ++copy) {
    const uint64_t start = geometry_.reservedSectors + copy * geometry_.fatSectors;
    if (start == geometry_.activeFatStart) {
      continue;
    }
    // With 32 reserved sectors, FATs of 1000 sectors and the first one active, sector 40 goes to
    // 1040 in the second. A failed copy does not stop the others, and the last error is returned.
    const uint64_t sector = start + (window.firstSector - geometry_.activeFatStart);
    if (Common::Error error = WriteToVolume(window.sectors, sector)) {
      failure = error;
    }
  }
  return failure;
}
