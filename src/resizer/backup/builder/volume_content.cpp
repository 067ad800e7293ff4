#include "resizer/backup/builder/volume_content.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "common/bytes.h"
#include "resizer/backup/builder/chunk_layout.h"
#include "resizer/backup/stated_sizes.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint32_t kPreferredBlockBytes = 4096;
constexpr uint64_t kTailSectorsPerRead = 2048;

// Whether sectors past a file system's end, from `first` on, hold only what a mount of a point
// stored by its analysis serves there before any write: zeros, or in `spareSector` the copy of the
// boot sector that its fix-up writes there.
bool HoldsWhatAMountServes(ConstByteSpan sectors, uint64_t first,
                           std::optional<uint64_t> spareSector, ConstByteSpan spareBoot) {
  const uint64_t sectorSize = spareBoot.size();
  if (spareSector && *spareSector >= first && *spareSector - first < sectors.size() / sectorSize) {
    const uint64_t at = (*spareSector - first) * sectorSize;
    const ConstByteSpan spare = sectors.subspan(at, sectorSize);
    return (EqualBytes(spare, spareBoot) || IsAllZero(spare)) && IsAllZero(sectors.first(at)) &&
           IsAllZero(sectors.subspan(at + sectorSize));
  }
  return IsAllZero(sectors);
}

// A sound FAT, NTFS or ReFS states its size from its blocks, which its processor read; any other
// record, and one that failed its check, may end short of what the host wrote.
bool StatesItsOwnSize(const PartitionInformation& record) {
  switch (record.fsType) {
    case FSType::NTFS:
    case FSType::ReFS:
    case FSType::FAT16:
    case FSType::FAT32:
      return !record.status;
    default:
      return false;
  }
}

// Whether a failure to describe a volume is a processor's verdict on what its boot sector states:
// not its file system, or a size, version or limit that it cannot take. Anything else, such as
// a lack of memory, a failed read or a cancellation, tells nothing of the volume.
bool StatesOnTheBootSector(const Common::Error& error) {
  using enum ResizerError;
  return std::ranges::any_of(
      std::initializer_list<ResizerError>{InvalidFileSystem, InvalidPartitionSize,
                                          UnsupportedFileSystemVersion, LimitOf32Bit},
      [&](ResizerError code) { return error.Is(code); });
}

}  // namespace

VolumeContent::VolumeContent(const BuildContext& context, PartitionAdditions& partition)
    : context_(context), partition_(partition), record_(partition.item->information) {
  if (record_.candidateTypes != 0) {
    throw InternalError("file system not detected before backup");
  }
  if (record_.sectorSize == 0 || record_.sectorSize != partition.volume->GetBlockSize()) {
    throw SectorSizeMismatch();
  }
  record_.informationComplete = false;
  if (context_.edited) {
    // The host may have resized the file system, or made another: its record is the source's
    // until described. Later backups know the file system by that record, so it states the one
    // the host left.
    const std::optional<PartitionInformation> edited = SourceRecordUnlessRestated();
    if (partition.item->description.sectorBySector) {
      // Stored whole as its source was.
      record_ = edited.value_or(record_);
    } else if (edited &&
               (edited->fsType != record_.fsType || PastTheEndHoldsMoreThanAMountServes(*edited))) {
      // Readers serve such a partition whole, and the source's map fits no other file system.
      record_ = *edited;
      partition.item->description.sectorBySector = true;
    }
  }
  if (partition.item->description.sectorBySector || record_.status ||
      record_.fsType == FSType::None) {
    SetSectorBySectorMode();
  } else if (partition.volume->DeliversRequests()) {
    GetBitmap();
  }
  const ConstByteSpan bits = ConstByteSpan(used_.Data()).first(DivideRoundingUp(used_.Size(), 8));
  if (const Common::Error error = partition.volume->SetRequestBitmap(
          {static_cast<uint32_t>(BlockOrigin()), sectorsPerBlock_, blockCount_, bits})) {
    throw SnapshotError(error);
  }
}

// The source's record, unless the source failed its check or the edited boot sector restates the
// file system: another type, cluster size, block count, record size, serial number or FAT layout,
// or fewer sectors. Then the record as the edited boot sector states it, or nothing where the
// source's processor knows its file system but not a size, version or limit that it states, and the
// analysis that follows is left to find out what is wrong; where another processor gave that
// verdict, the record of its file system with the verdict as what its check found. Where no
// processor knows the edited boot sector any more, though one knew the source's, the partition
// holds plain sectors and its record says so, as that of a first backup of it would. The boot
// sector is not read where the tracker says that it was not written. A file system keeps its size
// in its first sector, which a host that resizes it, or makes another, rewrites. The record of a
// source whose check failed need not be one that its boot sector stated, since it may cover the
// partition, and a host may have put the file system right since. A failed read, a lack of memory
// or a cancellation tells nothing of the volume: that fails the save.
std::optional<PartitionInformation> VolumeContent::SourceRecordUnlessRestated() const {
  Fdisk::SectorRegions changed;
  if (!record_.status && !partition_.volume->GetChangedSectors({}, {0, 1}, changed) &&
      std::ranges::none_of(changed, [](const Fdisk::SectorRegion& region) {
        return region.first == 0 && region.count != 0;
      })) {
    return record_;
  }
  PartitionInformation record = record_;
  // Any file system that has a processor, the source's first.
  for (uint32_t code = 1; code < kFSTypeCount; ++code) {
    const auto type = static_cast<FSType>(code);
    record.candidateTypes |= HasFSProcessor(type) ? FSTypeBit(type) : 0;
  }
  Common::Error error = CatchErrors([&] { DescribeFileSystem(partition_.volume.get(), record); });
  record.candidateTypes = 0;
  if (error.Is(ResizerError::InvalidFileSystem) && record_.fsType != FSType::None &&
      HasFSProcessor(record_.fsType)) {
    // The host left no file system that a processor knows, where there was one: the partition
    // is described as a first backup of it would be, as plain sectors.
    record = record_;
    record.fsType = FSType::None;
    error = CatchErrors([&] { DescribeFileSystem(partition_.volume.get(), record); });
  }
  if (error) {
    if (!StatesOnTheBootSector(error)) {
      throw error;
    }
    if (record.fsType == record_.fsType) {
      return std::nullopt;
    }
    // The processor of another file system knows the boot sector but cannot take what it states,
    // and the analysis would try only the source's: the record says which, and what it found, as
    // that of a first backup of the partition would.
    record.status = error;
    return record;
  }
  // No check has read the edited volume: what the source's check found is not its finding.
  record.status = {};
  // A sound source's record also holds what only a full read finds, such as where NTFS keeps its
  // spare boot sector, and so states fewer sectors than the boot sector, never more. What later
  // backups know the file system by, the boot sector states.
  const auto known = [](const PartitionInformation& stated) {
    const bool fat = stated.fsType == FSType::FAT16 || stated.fsType == FSType::FAT32;
    return std::tuple(stated.fsType, stated.sectorsPerBlock, stated.blockCount,
                      stated.fileRecordBytes, stated.volumeId,
                      fat ? std::tuple(stated.reservedSectors, stated.sectorsPerFat,
                                       stated.fatCount, stated.rootDirectorySectors)
                          : std::tuple<uint32_t, uint32_t, uint8_t, uint32_t>());
  };
  const bool restated = known(record) != known(record_) || record.fsSectors < record_.fsSectors;
  return restated || record_.status ? record : record_;
}

// Whether the partition must be stored whole. The mount served the whole partition, while readers
// serve a file system stored by its analysis only as far as its record states, and zeros beyond. A
// sector past the edited file system's end needs keeping unless it holds what a mount of the new
// point serves without any write: zeros, or the spare boot sector that the mount's own fix-up
// writes. The sectors that a shrunk file system gave up still hold what the source served there,
// which no tracker reports, so they are read whatever it says; past them, a tracker that cannot
// answer leaves the whole tail to be read.
bool VolumeContent::PastTheEndHoldsMoreThanAMountServes(const PartitionInformation& edited) const {
  const uint64_t end = edited.fsSectors;
  const uint64_t sectors = edited.partitionSectors;
  if (end == 0 || end >= sectors) {
    return false;
  }
  const PartitionItem* const source = partition_.editedFrom;
  const uint64_t served =
      std::clamp(source != nullptr ? StoredSectors(*source) : end, end, sectors);
  Fdisk::SnapshotVolume& volume = *partition_.volume;
  Fdisk::SectorRegions changed;
  if (served < sectors && volume.GetChangedSectors({}, {served, sectors - served}, changed)) {
    changed = {{served, sectors - served}};
  }
  if (served > end) {
    changed.insert(changed.begin(), {end, served - end});
  }
  const uint32_t sectorSize = edited.sectorSize;
  const auto read = [&](uint64_t first, ByteSpan buffer) {
    if (const Common::Error error = volume.ReadSectors(first, buffer)) {
      throw ReadError(error);
    }
  };
  const std::optional<uint64_t> spareSector = GetSpareBootSector(edited);
  AlignedBuffer spareBoot;
  if (spareSector) {
    spareBoot = AlignedBuffer(sectorSize);
    read(0, spareBoot.Span());
  }
  AlignedBuffer buffer(kTailSectorsPerRead * sectorSize);
  for (const Fdisk::SectorRegion& region : changed) {
    const uint64_t first = std::max(region.first, end);
    const uint64_t last = std::min(region.End(), sectors);
    for (uint64_t sector = first; sector < last; sector += kTailSectorsPerRead) {
      const uint64_t count = std::min(kTailSectorsPerRead, last - sector);
      const ByteSpan data = buffer.Span().first(count * sectorSize);
      read(sector, data);
      if (!HoldsWhatAMountServes(data, sector, spareSector, spareBoot.Span())) {
        return true;
      }
    }
  }
  return false;
}

// Returns the failure of an operation on the record, unless that is a cancellation or, on an
// edit, a failed read or a lack of memory. Such a failure tells nothing of the volume, and an edit
// copied sector by sector for it would state a damaged file system: later backups of the volume
// would not know it for an edit of theirs.
Common::Error VolumeContent::Examine(const std::function<void(PartitionInformation&)>& operation) {
  const CancelFlag* const ownFlag = record_.cancelFlag;
  if (context_.cancel != nullptr) {
    record_.cancelFlag = context_.cancel;
  }
  Common::Error error = CatchErrors([&] { operation(record_); });
  record_.cancelFlag = ownFlag;
  if (error.Is(ResizerError::Canceled) ||
      (context_.edited &&
       (error.Is(ResizerError::ReadError) || error.Is(ResizerError::NotEnoughMemory)))) {
    throw error;
  }
  return error;
}

void VolumeContent::GetBitmap() {
  UsedBlocks used;
  const Common::Error error = Examine([&](PartitionInformation& record) {
    GetUsedBlocks(partition_.volume.get(), record, used, context_.parameters.excludePagefiles);
  });
  if (error) {
    record_.status = error;
    SetSectorBySectorMode();
    return;
  }
  if (!VolumeAcceptsBlockSize(record_)) {
    throw SnapshotError();
  }
  Adopt(std::move(used));
}

bool VolumeContent::AnalyzeFiles(FileSystemBitmaps& bitmaps, uint32_t bitmapLevel) {
  const PartitionInformation before = record_;
  const BackupImageBuilder::Parameters& parameters = context_.parameters;
  Fdisk::SnapshotVolume* const volume = partition_.volume.get();
  UsedBlocks used;
  Bitmap filter;
  const Common::Error error = Examine([&](PartitionInformation& record) {
    if (parameters.exclusionFilter == nullptr) {
      GetFileSystemBitmaps(volume, record, used, parameters.excludePagefiles, bitmaps, bitmapLevel);
    } else {
      GetFilteredFileSystemBitmaps(volume, record, used, parameters.excludePagefiles, bitmaps,
                                   bitmapLevel, *parameters.exclusionFilter, partition_.id, filter);
    }
  });
  if (error || !VolumeAcceptsBlockSize(record_)) {
    record_ = before;
    return false;
  }
  filter_ = std::move(filter);
  if (aware_) {
    stillUsed_ = std::move(used.blocks);
  } else {
    Adopt(std::move(used));
  }
  return true;
}

void VolumeContent::Finish() {
  if (!aware_ && !partition_.item->description.sectorBySector) {
    GetBitmap();
  }
}

bool VolumeContent::VolumeAcceptsBlockSize(const PartitionInformation& record) const {
  const uint32_t preferred = partition_.volume->GetPreferredSectorsPerBlock();
  return preferred <= 1 || preferred == record.sectorsPerBlock;
}

void VolumeContent::Adopt(UsedBlocks used) {
  aware_ = true;
  sectorsPerBlock_ = record_.sectorsPerBlock;
  used_ = std::move(used.blocks);
  blockCount_ = used_.SetBitsEnd();
  boundaries_.resize(used.regionBoundaries.Size());
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    boundaries_[i] = used.regionBoundaries.Get(i);
  }
}

void VolumeContent::SetSectorBySectorMode() {
  partition_.item->description.sectorBySector = true;
  // Readers take the size of a stored partition from this field.
  if (record_.fsSectors == 0) {
    record_.fsSectors = record_.partitionSectors;
  }
  if (context_.edited && !StatesItsOwnSize(record_)) {
    ClaimThePartition();
  }
  const uint64_t sectors = record_.partitionSectors;
  sectorsPerBlock_ = partition_.volume->GetPreferredSectorsPerBlock();
  if (sectorsPerBlock_ <= 1) {
    sectorsPerBlock_ = GetFATDataStart(record_) == 0 ? std::max(1U, record_.sectorsPerBlock) : 1;
  }
  // Only whole blocks are stored: a block that does not divide the partition, such as the cluster
  // of a record that failed its check or the volume's own choice, would leave the last sectors out.
  if (sectors % sectorsPerBlock_ != 0) {
    sectorsPerBlock_ = 1;
  }
  if (sectorsPerBlock_ == 1) {
    while (sectors / sectorsPerBlock_ % 2 == 0 &&
           sectorsPerBlock_ * record_.sectorSize <= kPreferredBlockBytes / 2) {
      sectorsPerBlock_ *= 2;
    }
  }
  blockCount_ = sectors / sectorsPerBlock_;
}

// The mount served the whole partition, and whatever was written to it need not end where the
// file system did, nor where a record of a partition without one says.
void VolumeContent::ClaimThePartition() {
  if (record_.fsType == FSType::None) {
    if (record_.partitionSectors % std::max(1U, record_.sectorsPerBlock) != 0) {
      record_.sectorsPerBlock = 1;
    }
    record_.blockCount = record_.partitionSectors / std::max(1U, record_.sectorsPerBlock);
  }
  record_.fsSectors = record_.partitionSectors;
}

Fdisk::SectorRegions VolumeContent::Spans(size_t first) const {
  Fdisk::SectorRegions spans;
  for (size_t i = first; i + 1 < boundaries_.size(); i += 2) {
    spans.push_back({boundaries_[i], boundaries_[i + 1] - boundaries_[i]});
  }
  return spans;
}

Bitmap VolumeContent::TakeUsedBlocks(Fdisk::SectorRegions& unwanted) {
  if (stillUsed_) {
    stillUsed_->Resize(used_.Size());
    ForEachRun(used_, 0, kNoBit, [&](uint64_t begin, uint64_t end) {
      for (uint64_t gap = stillUsed_->FindClear(begin, end); gap < end;) {
        const uint64_t gapEnd = std::min(stillUsed_->FindSet(gap, end), end);
        unwanted.push_back(
            {BlockOrigin() + gap * sectorsPerBlock_, (gapEnd - gap) * sectorsPerBlock_});
        used_.SetRange(gap, gapEnd, false);
        gap = stillUsed_->FindClear(gapEnd, end);
      }
    });
    stillUsed_.reset();
  }
  return std::move(used_);
}

}  // namespace resizer
