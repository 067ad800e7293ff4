/*
 * Reads, writes, resizes and defragments an open file on a FAT volume. Read and Write cut a
 * request into pieces with NextPiece, map each to consecutive clusters and move it through the
 * cluster cache or directly. While a file is being changed, size_ runs ahead of the directory
 * entry; modified_ marks this, and Flush stores size and times and frees the clusters beyond the
 * size. Until then the chain may be longer than the size needs, but ObtainClusters treats a
 * shorter one as corruption.
 */
#include "file/filesys/fat/fat_file.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/clock.h"
#include "file/control.h"
#include "file/filesys/fat/fat_handler.h"
#include "resizer/library/fat_time.h"

using FATFile = FATDriver::FATFile;

namespace {

// Times that FAT cannot express, 0 among them, leave their fields as they are.
void StoreTimes(fat::DirectoryEntry& entry, const EntryTimes& times) {
  if (const std::optional<FATTime> time = ConvertToFATTime(times.modification)) {
    entry.writeDate = time->date;
    entry.writeTime = time->time;
  }
  if (const std::optional<FATTime> time = ConvertToFATTime(times.creation)) {
    entry.creationDate = time->date;
    entry.creationTime = time->time;
    entry.creationHundredths = time->centiseconds;
  }
  if (const std::optional<FATTime> time = ConvertToFATTime(times.access)) {
    entry.accessDate = time->date;
  }
}

}  // namespace

FATFile::FATFile(FATDirectory& directory, uint32_t entryIndex)
    : directory_(directory),
      volume_(directory.Volume()),
      geometry_(volume_.Geometry()),
      entryIndex_(entryIndex),
      chain_(volume_, directory.FirstClusterOf(directory.ReadEntry(entryIndex))) {
  const fat::DirectoryEntry entry = directory.ReadEntry(entryIndex);
  // Only plain files can be opened; a directory, a label, or a deleted or end slot is refused.
  if (entry.IsDirectory() || entry.HasLabelBit() || entry.IsDeleted() || entry.IsEnd()) {
    throw MakeError(FileError::Open);
  }
  size_ = entry.size;
}

uint64_t FATFile::MaxSize() const {
  // The largest multiple of the sector size that fits the 32-bit size field: 4294966784 with
  // sectors of 512 bytes.
  return (uint64_t{1} << 32) - geometry_.sectorSize;
}

uint32_t FATFile::ClustersFor(uint64_t bytes) const {
  return static_cast<uint32_t>(DivideRoundingUp(bytes, uint64_t{geometry_.ClusterBytes()}));
}

FATFile::Piece FATFile::NextPiece(uint64_t position, uint64_t end, bool mayBypassCache) const {
  const uint64_t clusterBytes = geometry_.ClusterBytes();
  // Direct transfers need whole sectors. With sectors of 512 and clusters of 4096 bytes, a request
  // from 0 to 10000 has its direct end at 8192: the first piece covers two clusters directly, the
  // second takes the last 1808 bytes through the cache. A start inside a sector is cached up to
  // the end of its cluster, after which direct transfer can begin.
  const uint64_t directEnd = end % geometry_.sectorSize == 0 ? end : end - end % clusterBytes;
  Piece piece;
  piece.cached = !mayBypassCache || position % geometry_.sectorSize != 0 || position >= directEnd;
  piece.clusterIndex = static_cast<uint32_t>(position / clusterBytes);
  piece.offsetInCluster = static_cast<uint32_t>(position % clusterBytes);
  piece.length = piece.cached ? std::min(end - position, clusterBytes - piece.offsetInCluster)
                              : directEnd - position;
  piece.clusterCount = ClustersFor(piece.offsetInCluster + piece.length);
  return piece;
}

uint64_t FATFile::LengthWithin(const Piece& piece, const ClusterExtent& extent) const {
  // The clusters found may be fewer than the piece asked for; the caller's loop then goes on with
  // the remainder.
  return std::min(piece.length,
                  uint64_t{extent.count} * geometry_.ClusterBytes() - piece.offsetInCluster);
}

uint64_t FATFile::FirstSectorOf(const Piece& piece, const ClusterExtent& extent) const {
  return geometry_.ClusterSector(extent.first) + piece.offsetInCluster / geometry_.sectorSize;
}

PhysLocation FATFile::GetPhysLocation(uint64_t offset) {
  if (offset >= size_ || offset % geometry_.sectorSize != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  // Rounded up to whole clusters, so the piece is never a cached one and the answer covers all
  // consecutive sectors.
  const uint64_t end = uint64_t{ClustersFor(size_)} * geometry_.ClusterBytes();
  const Piece piece = NextPiece(offset, end, /*mayBypassCache=*/true);
  const ClusterExtent extent = chain_.SeekToCluster(piece.clusterIndex, piece.clusterCount);
  return {FirstSectorOf(piece, extent), LengthWithin(piece, extent) / geometry_.sectorSize};
}

void FATFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  if (offset >= size_) {
    return;
  }
  const uint64_t end = offset + std::min<uint64_t>(destination.size(), size_ - offset);
  while (offset + done < end) {
    const Piece piece = NextPiece(offset + done, end, /*mayBypassCache=*/true);
    const ClusterExtent extent = chain_.SeekToCluster(piece.clusterIndex, piece.clusterCount);
    const ByteSpan part = destination.subspan(done, LengthWithin(piece, extent));
    if (piece.cached) {
      const Buffer cluster = volume_.GetCluster(extent.first);
      CopyBytes(part, cluster.Data().subspan(piece.offsetInCluster, part.size()));
    } else {
      volume_.ReadNoCache(part, FirstSectorOf(piece, extent), geometry_.sectorsPerCluster,
                          geometry_.dataStart);
    }
    done += part.size();
  }
}

void FATFile::Write(ConstByteSpan source, uint64_t offset, uint64_t& done) {
  if (source.empty()) {
    return;
  }
  // Fills the gap with zeros, so from here on the offset is not beyond the size and the
  // subtraction below cannot wrap.
  if (offset > size_) {
    Truncate(offset);
  }
  directory_->PrepareToWrite();
  // A file that is already larger than MaxSize can still be overwritten up to its present end, but
  // not extended.
  const uint64_t limit = std::max<uint64_t>(size_, MaxSize());
  const uint64_t end = offset + std::min<uint64_t>(source.size(), limit - offset);
  // Memory and file position must reach a sector boundary together. A source at 0x10064 for offset
  // 100 qualifies: once the position is a multiple of the sector size, so is the address.
  const bool aligned =
      (reinterpret_cast<uintptr_t>(source.data()) - offset) % geometry_.sectorSize == 0;
  while (offset + done < end) {
    const Piece piece = NextPiece(offset + done, end, aligned);
    const std::optional<ClusterExtent> extent =
        ObtainClusters(piece.clusterIndex, piece.clusterCount);
    if (!extent) {
      // A full volume ends the write without an exception; `done` tells how much was stored.
      return;
    }
    const ConstByteSpan part = source.subspan(done, LengthWithin(piece, *extent));
    if (piece.cached) {
      WriteThroughCache(extent->first, offset + done, part);
    } else {
      volume_.WriteNoCache(part, FirstSectorOf(piece, *extent));
    }
    done += part.size();
    size_ = std::max(size_, static_cast<uint32_t>(offset + done));
    modified_ = true;
  }
}

// ClusterChain::Find that allocates at the end of the chain, for as long as the new clusters are
// consecutive. Nothing when the volume is full.
std::optional<ClusterExtent> FATFile::ObtainClusters(uint32_t index, uint32_t wanted) {
  std::optional<ClusterExtent> extent = chain_.Find(index, wanted);
  if (!extent) {
    // Missing clusters below the recorded size mean a broken chain, and allocating would hide
    // that.
    if (chain_.Length() < ClustersFor(size_)) {
      throw MakeError(FileError::Corrupted);
    }
    if (!volume_.NextFreeCluster()) {
      return std::nullopt;
    }
    // One cluster is enough, since callers do not ask for an index beyond the current length of
    // the chain.
    AppendCluster();
    extent = chain_.Find(index);
  }
  // If the extent ends at cluster 51 and the next free one is 52, the file takes it and the extent
  // grows by one. On a full volume the comparison with nothing is false and ends the loop.
  while (extent->count < wanted && chain_.IsAtEnd() && chain_.Length() >= ClustersFor(size_) &&
         volume_.NextFreeCluster() == extent->first + extent->count) {
    AppendCluster();
    ++extent->count;
  }
  return extent;
}

void FATFile::AppendCluster() {
  const uint32_t cluster = volume_.AllocateCluster();
  // Set even if the write then fails, so that Flush still trims a cluster that was never used.
  modified_ = true;
  try {
    chain_.Append(cluster);
  } catch (...) {
    volume_.AbandonClusterChain(cluster);
    throw;
  }
  if (chain_.Length() == 1) {
    StoreFirstCluster();
  }
}

void FATFile::StoreFirstCluster() {
  fat::DirectoryEntry entry = directory_->ReadEntry(entryIndex_);
  entry.SetFirstCluster(chain_.FirstCluster());
  directory_->WriteEntry(entryIndex_, entry);
}

void FATFile::WriteThroughCache(uint32_t cluster, uint64_t position, ConstByteSpan data) {
  const uint64_t offset = position % geometry_.ClusterBytes();
  // Nothing old is worth reading if the whole cluster is replaced or if it starts at the end of
  // the file. Writing 100 bytes at 8192 to a file of 8192 bytes skips the read and zeroes the
  // other 3996.
  const bool replacesAll =
      offset == 0 && (data.size() == geometry_.ClusterBytes() || position == size_);
  const Buffer buffer = volume_.GetCluster(cluster, replacesAll ? Fill::NoRead : Fill::Read);
  buffer.PrepareToWrite();
  CopyBytes(buffer.Data().subspan(offset), data);
  if (replacesAll) {
    FillBytes(buffer.Data().subspan(data.size()), 0);
  }
  buffer.MarkDirty();
}

void FATFile::Truncate(uint64_t size) {
  if (size == size_) {
    return;
  }
  if (size > size_ && size > MaxSize()) {
    throw MakeError(FileError::Write);
  }
  // Otherwise a read-only volume would show only when the file is closed, where nobody hears it.
  directory_->PrepareToWrite();
  if (size > size_) {
    ZeroFillUpTo(size);
  }
  // Shrinking changes only the size; the clusters are released by Flush. When growing, the size is
  // raised after the zeros are in place, so a failure leaves it as it was.
  size_ = static_cast<uint32_t>(size);
  modified_ = true;
}

void FATFile::ZeroFillUpTo(uint64_t size) {
  // Bytes of the last cluster that belong to the file. Growing from 5000 to 10000 with clusters of
  // 4096 keeps 904 bytes of cluster 1 and clears the rest, then clears cluster 2 without reading
  // it.
  uint32_t kept = size_ % geometry_.ClusterBytes();
  for (uint32_t index = size_ / geometry_.ClusterBytes(); index < ClustersFor(size); ++index) {
    const std::optional<ClusterExtent> extent = ObtainClusters(index, 1);
    if (!extent) {
      throw FATDiskFull();
    }
    const Buffer buffer = volume_.GetCluster(extent->first, kept != 0 ? Fill::Read : Fill::NoRead);
    FillBytes(buffer.Data().subspan(kept), 0);
    buffer.MarkDirty();
    kept = 0;
  }
}

void FATFile::Flush() {
  if (!modified_) {
    return;
  }
  const uint64_t now = GetCurrentTimeMs();
  fat::DirectoryEntry entry = directory_->ReadEntry(entryIndex_);
  entry.size = size_;
  StoreTimes(entry, {.modification = now, .access = now});
  directory_->WriteEntry(entryIndex_, entry);

  // Cuts the chain behind the last cluster in use. An empty file keeps none, so its entry must
  // drop the first cluster before the chain is freed.
  const uint32_t surplus = chain_.Split(ClustersFor(size_));
  if (size_ == 0) {
    StoreFirstCluster();
  }
  volume_.FreeClusterChain(surplus);
  // Cleared last, so that a Flush that failed is repeated by the next one.
  modified_ = false;
}

void FATFile::SetTime(const EntryTimes& times) {
  // Flush stamps the current time, so it has to run before the requested times are stored, not
  // after.
  Flush();
  fat::DirectoryEntry entry = directory_->ReadEntry(entryIndex_);
  StoreTimes(entry, times);
  directory_->WriteEntry(entryIndex_, entry);
}

void FATFile::IOCTL(ControlRequest& request) {
  if (const auto* defragment = request.As<DefragmentRequest>()) {
    Defragment(static_cast<uint64_t>(std::max<int64_t>(defragment->length, 0)));
  } else {
    FileObject::IOCTL(request);
  }
}

void FATFile::Defragment(uint64_t length) {
  const uint32_t count = ClustersFor(std::min<uint64_t>(length, size_));
  // Nothing to do if the leading clusters are already consecutive.
  if (count == 0 || chain_.SeekToCluster(0, count).count >= count) {
    return;
  }
  // The file changes over only when the copy is whole, so a failed read costs it nothing.
  const uint32_t target = volume_.AllocateRun(count);
  const uint32_t old = chain_.FirstCluster();
  try {
    CopyClusters(count, target);
    // Joins the part that is not moved to the end of the copy.
    if (const std::optional<ClusterExtent> rest = chain_.Find(count)) {
      volume_.Handler().SetEntry(target + count - 1, rest->first);
    }
  } catch (...) {
    volume_.AbandonClusterChain(target);
    throw;
  }
  chain_.Reset(target);
  StoreFirstCluster();
  // Old and new chain now share the rest, so the old one is cut before it is freed. Moving two
  // clusters of 10, 20, 30, 31 to 50 gives 50, 51, 30, 31, and only 10 and 20 are released.
  ClusterChain(volume_, old).Split(count);
  volume_.FreeClusterChain(old);
}

void FATFile::CopyClusters(uint32_t count, uint32_t target) {
  for (uint32_t index = 0; index < count; ++index) {
    const Buffer source = volume_.GetCluster(chain_.SeekToCluster(index).first);
    // Not read, because the copy overwrites the whole cluster.
    const Buffer copy = volume_.GetCluster(target + index, Fill::NoRead);
    CopyBytes(copy.Data(), source.Data());
    copy.MarkDirty();
  }
}
