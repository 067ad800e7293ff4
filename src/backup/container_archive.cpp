#include "backup/container_archive.h"

#include <algorithm>
#include <limits>

#include "backup/archive_control.h"
#include "common/arithmetic.h"

namespace backupmedia {
namespace {

constexpr uint64_t kWindowSize = 8 * kMiB;
constexpr uint64_t kMaxSize = std::numeric_limits<int64_t>::max();

// Senders may mean these numbers as signed.
uint64_t NotNegative(uint64_t value) {
  return value > kMaxSize ? 0 : value;
}

struct ByteRange {
  uint64_t begin;
  uint64_t end;
};

ByteRange Clip(uint64_t offset, uint64_t length, uint64_t size) {
  const uint64_t end =
      offset > kMaxSize ? NotNegative(offset + NotNegative(length)) : offset + NotNegative(length);
  return {std::min(NotNegative(offset), size), std::min(end, size)};
}

}  // namespace

ContainerArchive::ContainerArchive(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                                   std::unique_ptr<ArchiveCallback> callback,
                                   ContainerVolumes::Mode mode, uint64_t commitInterval)
    : volumes_(std::move(folder), name, std::move(callback), mode),
      blockSize_(volumes_.Geometry().blockSize),
      commitInterval_(commitInterval / blockSize_) {
  const ContainerState state = volumes_.State();
  const AllocationTree::Limits limits{.blockSize = volumes_.Geometry().blockSize,
                                      .keyEnd = DivideRoundingUp(kMaxSize, blockSize_),
                                      .firstBlock = ContainerGeometry::kFirstDataBlock,
                                      .blockEnd = volumes_.Geometry().BlockEnd()};
  size_ = state.size;
  sparseMark_ = state.sparseMark;
  fileMap_ = AllocationTree(*this, limits, state.fileMapRoot);
  if (!mode.readOnly)
    PrepareForWriting(state, limits);
}

void ContainerArchive::PrepareForWriting(const ContainerState& state,
                                         AllocationTree::Limits limits) {
  limits.keyEnd = limits.blockEnd;
  usedMap_ = AllocationTree(*this, limits, state.usedMapRoot);
  committedMap_ = AllocationTree(*this, limits, state.committedMapRoot);
  cursor_ = state.cursor;
  highWaterMark_ = HighWaterMark(state, *usedMap_, *committedMap_);
  volumes_.SetExistingBlocks(highWaterMark_);
  window_ = volumes_.Access().AllocateBuffer(kWindowSize);
  RequireSoundMaps(*usedMap_, *committedMap_, volumes_.VolumeSizes());
  // Recycles what the last writer could not because a reader was present.
  Commit();
}

uint64_t ContainerArchive::HighWaterMark(const ContainerState& state, AllocationTree& usedMap,
                                         AllocationTree& committedMap) {
  // A short metadata header stores no mark.
  return std::max({state.highWaterMark, state.cursor, usedMap.KeyEnd(), committedMap.KeyEnd()});
}

// The used-space maps of the last commit, as an append would take them up.
ContainerArchive::CommittedSpace ContainerArchive::ReadCommittedSpace() {
  const ContainerState state = volumes_.State();
  const AllocationTree::Limits limits{.blockSize = volumes_.Geometry().blockSize,
                                      .keyEnd = volumes_.Geometry().BlockEnd(),
                                      .firstBlock = ContainerGeometry::kFirstDataBlock,
                                      .blockEnd = volumes_.Geometry().BlockEnd()};
  CommittedSpace space{AllocationTree(*this, limits, state.usedMapRoot),
                       AllocationTree(*this, limits, state.committedMapRoot)};
  space.highWaterMark = HighWaterMark(state, space.usedMap, space.committedMap);
  return space;
}

// The name of the volume that an append would create first.
std::u16string ContainerArchive::NextVolumeName() {
  const uint64_t mark = usedMap_ ? highWaterMark_ : ReadCommittedSpace().highWaterMark;
  return volumes_.VolumeName(volumes_.Geometry().VolumesFor(mark));
}

// What an append would refuse as it opens, found in a container opened to read: the maps that it
// would read, in the volumes that it would open. A volume that does not open goes to the callback,
// as it does for an appender, which may yet find it elsewhere; what the callback gives up on is the
// answer. An appender has passed these checks already.
Common::Error ContainerArchive::FindAppendBlocker() {
  if (usedMap_)
    return {};
  return CaptureError([&] {
    CommittedSpace space = ReadCommittedSpace();
    volumes_.SetExistingBlocks(space.highWaterMark);
    RequireSoundMaps(space.usedMap, space.committedMap, volumes_.VolumeSizes());
  });
}

// An append that met a damaged node, or a volume or block that is not there, would fail after it
// had begun to write, so all are looked for before the first write. This reads every node of the
// three maps.
void ContainerArchive::RequireSoundMaps(AllocationTree& usedMap, AllocationTree& committedMap,
                                        const std::vector<uint64_t>& sizes) {
  const ContainerGeometry& geometry = volumes_.Geometry();
  const auto requireStored = [&](const Run& run) {
    for (uint64_t block = run.value; block < run.ValueEnd();) {
      const ContainerGeometry::Place place = geometry.Locate(block * blockSize_);
      const uint64_t blocks = std::min(run.ValueEnd() - block, place.room / blockSize_);
      RequireSound(place.volume < sizes.size() &&
                   sizes[place.volume] >= place.offset + blocks * blockSize_);
      block += blocks;
    }
  };
  const auto require = [&](AllocationTree& map, uint64_t first, uint64_t end) {
    for (uint64_t key = first; key < end;) {
      const Run run = map.Find(key, end - key);
      if (run.value != 0)
        requireStored(run);
      key = run.KeyEnd();
    }
  };
  require(*fileMap_, 0, DivideRoundingUp(kMaxSize, blockSize_));
  require(usedMap, ContainerGeometry::kFirstDataBlock, geometry.BlockEnd());
  require(committedMap, ContainerGeometry::kFirstDataBlock, geometry.BlockEnd());
}

void ContainerArchive::RequireWritable() const {
  if (!usedMap_)
    throw MakeError(FileError::NotSupported);
}

uint64_t ContainerArchive::Seek(int64_t position) {
  return HasError() ? 0 : static_cast<uint64_t>(position_ = position);
}

uint64_t ContainerArchive::SeekRel(int64_t delta) {
  return Seek(Offset(position_, delta));
}

uint64_t ContainerArchive::SeekEnd(int64_t delta) {
  return Seek(Offset(size_, delta));
}

uint64_t ContainerArchive::Size() {
  return HasError() ? 0 : size_;
}

void ContainerArchive::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Guard([&] {
    while (done < buffer.size() && position_ >= 0 && std::cmp_less(position_, size_)) {
      const Extent extent = Locate(position_, std::min(buffer.size() - done, size_ - position_));
      ReadExtent(extent, buffer.subspan(done, extent.length));
      position_ += static_cast<int64_t>(extent.length);
      done += extent.length;
    }
  });
}

ContainerArchive::Extent ContainerArchive::Locate(uint64_t position, uint64_t maxLength) {
  const uint64_t block = position / blockSize_;
  if (block >= windowFirst_ && block < windowEnd_) {
    return {Extent::Where::Window, position - windowFirst_ * blockSize_,
            std::min(maxLength, windowEnd_ * blockSize_ - position)};
  }
  const uint64_t lead = position % blockSize_;
  uint64_t blocks = DivideRoundingUp(lead + maxLength, blockSize_);
  // The file map does not know yet what the window holds.
  if (block < windowFirst_)
    blocks = std::min(blocks, windowFirst_ - block);
  const Run run = fileMap_->Find(block, blocks);
  return {run.value == 0 ? Extent::Where::Hole : Extent::Where::Volumes,
          run.value * blockSize_ + lead, std::min(maxLength, run.length * blockSize_ - lead)};
}

void ContainerArchive::ReadExtent(const Extent& extent, ByteSpan buffer) {
  switch (extent.where) {
    case Extent::Where::Hole:
      return FillBytes(buffer, 0);
    case Extent::Where::Window:
      return CopyBytes(buffer, window_.Span().subspan(extent.offset, buffer.size()));
    case Extent::Where::Volumes:
      return volumes_.Read(extent.offset, buffer);
  }
}

void ContainerArchive::Write(ConstByteSpan data, uint64_t& done) {
  done = 0;
  Guard([&] {
    RequireWritable();
    if (data.empty() || position_ < 0)
      return;
    if (!RangeFits(position_, data.size(), kMaxSize))
      throw MakeError(FileError::DiskFull);
    if (std::cmp_greater(position_, size_))
      Resize(position_);
    while (done < data.size()) {
      const ByteSpan target = PrepareWindow(position_, data.size() - done);
      CopyBytes(target, data.subspan(done, target.size()));
      position_ += std::ssize(target);
      done += target.size();
      size_ = std::max<uint64_t>(size_, position_);
    }
  });
}

// The place in the window for the first bytes of a range that is about to be overwritten.
ByteSpan ContainerArchive::PrepareWindow(uint64_t position, uint64_t length) {
  const uint64_t block = position / blockSize_;
  const uint64_t capacity = kWindowSize / blockSize_;
  if (block < windowFirst_ || block > windowEnd_ || block - windowFirst_ == capacity) {
    FlushWindow();
    CommitIfDue();
    windowFirst_ = windowEnd_ = block;
  }
  if (block == windowEnd_) {
    const uint64_t lead = position % blockSize_;
    if (lead == 0 && length >= blockSize_) {
      windowEnd_ = std::min(block + length / blockSize_, windowFirst_ + capacity);
    } else {
      const bool keepsOldBytes = lead != 0 || position + length < size_;
      LoadIntoWindow(block, keepsOldBytes ? blockSize_ : 0);
    }
  }
  const Extent extent = Locate(position, length);
  return window_.Span().subspan(extent.offset, extent.length);
}

// Adds the block that follows the window to it: its first `validBytes`, then zeros.
void ContainerArchive::LoadIntoWindow(uint64_t block, uint64_t validBytes) {
  const ByteSpan slot = window_.Span().subspan((block - windowFirst_) * blockSize_, blockSize_);
  if (validBytes > 0)
    ReadExtent(Locate(block * blockSize_, blockSize_), slot);
  FillBytes(slot.subspan(validBytes), 0);
  windowEnd_ = block + 1;
}

// After a failure the window still holds all its blocks, and they are written anew next time.
void ContainerArchive::FlushWindow() {
  for (uint64_t block = windowFirst_; block < windowEnd_;) {
    const Run space = Allocate(windowEnd_ - block);
    MapRange({block, space.value, space.length});
    volumes_.WriteBlocks(space.value, window_.Span().subspan((block - windowFirst_) * blockSize_,
                                                             space.length * blockSize_));
    uncommittedBlocks_ += space.length;
    block += space.length;
  }
  windowFirst_ = windowEnd_ = 0;
}

void ContainerArchive::Truncate(uint64_t size) {
  Guard([&] {
    RequireWritable();
    Resize(NotNegative(size));
  });
}

void ContainerArchive::Resize(uint64_t size) {
  FlushWindow();
  // What lies behind the old end in its block is arbitrary, and must now read as zeros.
  const uint64_t lastBlock = size_ / blockSize_;
  if (size > size_ && size_ % blockSize_ != 0 && fileMap_->Find(lastBlock, 1).value != 0) {
    windowFirst_ = windowEnd_ = lastBlock;
    LoadIntoWindow(lastBlock, size_ % blockSize_);
  }
  const uint64_t first = DivideRoundingUp(std::min(size, size_), blockSize_);
  const uint64_t end = DivideRoundingUp(std::max(size, size_), blockSize_);
  MapRange({first, 0, end - first});
  size_ = size;
}

// Frees the whole blocks inside a range.
void ContainerArchive::Deallocate(uint64_t offset, uint64_t length) {
  FlushWindow();
  const ByteRange range = Clip(offset, length, AlignUp(size_, blockSize_));
  const uint64_t first = DivideRoundingUp(range.begin, blockSize_);
  const uint64_t end = range.end / blockSize_;
  if (first < end)
    MapRange({first, 0, end - first});
}

AllocationMap ContainerArchive::GetAllocationMap(uint64_t offset, uint64_t length) {
  AllocationMap map;
  for (auto [position, end] = Clip(offset, length, size_); position < end;) {
    const Extent extent = Locate(position, end - position);
    if (extent.where != Extent::Where::Hole) {
      if (map.empty() || map.back().offset + map.back().length != position) {
        map.push_back({position, 0});
      }
      map.back().length += extent.length;
    }
    position += extent.length;
  }
  return map;
}

void ContainerArchive::IOCTL(ControlRequest& request) {
  Guard([&] {
    if (auto* allocation = request.As<AllocationMapRequest>()) {
      allocation->map = GetAllocationMap(allocation->offset, allocation->length);
    } else if (auto* mark = request.As<GetSparseMarkRequest>()) {
      mark->mark = sparseMark_;
    } else if (auto* passed = request.As<PassedOverRequest>()) {
      passed->passedOver = volumes_.PassedOver();
    } else if (auto* next = request.As<NextVolumeNameRequest>()) {
      // Only a split container grows by volumes.
      if (!volumes_.Geometry().IsSplit())
        throw MakeError(FileError::NotSupported);
      next->name = NextVolumeName();
    } else if (auto* append = request.As<AppendBlockerRequest>()) {
      append->blocker = FindAppendBlocker();
    } else if (const auto* preload = request.As<PreloadRequest>()) {
      if (preload->length < 1)
        return;
      if (preload->start < 0 || static_cast<uint64_t>(preload->length) >
                                    size_ - std::min<uint64_t>(preload->start, size_))
        throw MakeError(FileError::EndOfFile);
      OpenEveryVolume();
    } else if (request.As<SetSparseMarkRequest>()) {
      RequireWritable();
      sparseMark_ = size_;
      Commit();
    } else if (const auto* sparse = request.As<SparseDataRequest>()) {
      RequireWritable();
      Deallocate(sparse->offset, sparse->length);
    } else {
      throw MakeError(FileError::NotSupported);
    }
  });
}

// Any block of the stream may lie in any volume, and an append needs every volume that the blocks
// below the high-water mark take, so a preload of any range opens all of them, once. Nothing is
// read but each volume's header. A volume that is missing goes to the callback as for a read.
void ContainerArchive::OpenEveryVolume() {
  if (everyVolumeOpened_)
    return;
  if (!usedMap_) {
    const ContainerState state = volumes_.State();
    volumes_.SetExistingBlocks(std::max(state.highWaterMark, state.cursor));
  }
  (void)volumes_.VolumeSizes();
  everyVolumeOpened_ = true;
}

// The next free run, of at most `count` blocks, which is marked as used.
Run ContainerArchive::Allocate(uint64_t count) {
  const uint64_t blockEnd = volumes_.Geometry().BlockEnd();
  for (uint64_t block = cursor_; block < blockEnd;) {
    const Run run = committedMap_->Find(block, blockEnd - block);
    if (run.value == 0) {
      const Run space{block, block, std::min(count, run.length)};
      usedMap_->Modify(space);
      cursor_ = space.KeyEnd();
      return space;
    }
    block = run.KeyEnd();
  }
  throw MakeError(FileError::Corrupted);
}

// Maps logical blocks, or unmaps them when the value is 0, and frees the blocks that they had.
// A block is freed only after nothing refers to it, so a failure in between cannot do harm.
void ContainerArchive::MapRange(const Run& range) {
  for (uint64_t done = 0; done < range.length;) {
    const Run old = fileMap_->Find(range.key + done, range.length - done);
    fileMap_->Modify({old.key, range.value == 0 ? 0 : range.value + done, old.length});
    if (old.value != 0)
      usedMap_->Modify({old.value, 0, old.length});
    done += old.length;
  }
}

void ContainerArchive::Flush() {
  Guard([&] {
    RequireWritable();
    Commit();
  });
}

void ContainerArchive::CommitIfDue() {
  if (commitInterval_ != 0 && uncommittedBlocks_ > commitInterval_)
    Commit();
}

void ContainerArchive::Commit() {
  FlushWindow();
  // The file map goes first, because its new nodes change the used-space map.
  fileMap_->Flush();
  usedMap_->Flush();
  highWaterMark_ = std::max(highWaterMark_, cursor_);
  const bool recycled = volumes_.CommitMetadata({.cursor = cursor_,
                                                 .size = size_,
                                                 .sparseMark = sparseMark_,
                                                 .highWaterMark = highWaterMark_,
                                                 .fileMapRoot = fileMap_->SaveRoot(),
                                                 .usedMapRoot = usedMap_->SaveRoot(),
                                                 .committedMapRoot = committedMap_->SaveRoot()});
  if (recycled) {
    committedMap_ = usedMap_->Snapshot();
    cursor_ = ContainerGeometry::kFirstDataBlock;
  }
  uncommittedBlocks_ = 0;
}

uint64_t ContainerArchive::AllocateBlock() {
  return Allocate(1).value;
}

void ContainerArchive::FreeBlock(uint64_t block) {
  usedMap_->Modify({block, 0, 1});
}

void ContainerArchive::ReadBlock(ByteSpan buffer, uint64_t block) {
  volumes_.Read(block * blockSize_, buffer);
}

void ContainerArchive::WriteBlock(ConstByteSpan buffer, uint64_t block) {
  volumes_.WriteBlocks(block, buffer);
}

}  // namespace backupmedia
