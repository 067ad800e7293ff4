/*
 * Reads, writes and resizes the data fork of one file. Reads go to the decompressor or through the
 * extent list to the volume. Data changes start in BeginDataChange, which fetches the current
 * catalog entry and refuses files that must not change; writes within the size then go in place,
 * and others pass through Grow or Shrink. Both end in StoreFork, which updates the catalog and the
 * overflow extents and then the size and extents held here.
 */
#include "file/filesys/hfsplus/file_content.h"

#include <algorithm>
#include <utility>

#include "common/arithmetic.h"
#include "common/file_error.h"
#include "common/scope_exit.h"
#include "file/filesys/hfsplus/hfs_time.h"

namespace hfsplus {

FileContent::FileContent(HFSPlusMetadata& metadata, const CatalogRecord& record)
    : metadata_(metadata),
      io_(metadata.volume.Io()),
      id_(record.id),
      size_(record.dataFork.logicalSize) {
  const std::optional<Compression> compression = ReadCompressionHeader(metadata, record);
  if (!compression) {
    extents_ = metadata.overflow.ExtentsForFile(id_, ForkType::Data, record.dataFork);
    return;
  }
  // The extents stay empty for a compressed file, so code that needs them has to test this flag
  // first. With an unsupported compression the file still opens and has a size, but Read throws.
  isCompressed_ = true;
  size_ = compression->uncompressedSize;
  if (compression->isSupported) {
    decompressor_.emplace(metadata, record, *compression);
  }
}

uint64_t FileContent::Read(ByteSpan destination, uint64_t offset) {
  if (isCompressed_ && !decompressor_) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= size_) {
    return 0;
  }
  // The check above keeps the subtraction from wrapping. With a size of 10000, 4096 bytes wanted
  // at 9000 become 1000.
  const ByteSpan wanted = destination.first(std::min<uint64_t>(destination.size(), size_ - offset));
  if (decompressor_) {
    decompressor_->Read(offset, wanted);
  } else {
    io_.ReadData(extents_, offset, wanted, VolumeIo::Caching::Bypass);
  }
  return wanted.size();
}

CatalogEntry FileContent::BeginDataChange() {
  if (isCompressed_) {
    throw MakeError(FileError::ReadOnly);
  }
  const CatalogEntry entry = metadata_.catalog.SetAccessDate(id_);
  if (metadata_.volume.IsJournaled() && IsJournalFileName(entry.name.ConvertTo(), entry.parentId)) {
    throw MakeError(FileError::ReadOnly);
  }
  if ((entry.record.flags & kFileLocked) != 0) {
    throw MakeError(FileError::Lock);
  }
  // The extents were gathered when the file was opened and may fall short on a damaged volume.
  // Such a file can still be read, but resizing it would store the incomplete list.
  if (!IsExtentListComplete(extents_, entry.record.dataFork, io_.BlockSize())) {
    throw MakeError(FileError::Corrupted);
  }
  modified_ = true;
  return entry;
}

void FileContent::Write(ConstByteSpan source, uint64_t offset) {
  CatalogEntry entry = BeginDataChange();
  // An empty write does not extend the file, even when its offset lies beyond the end.
  if (source.empty()) {
    return;
  }
  if (!RangeFits(offset, source.size(), size_)) {
    Grow(entry, offset, source);
    return;
  }
  io_.WriteData(extents_, offset, source);
  entry.record.contentModDate = CurrentHFSTime();
  metadata_.catalog.UpdateRecordFor(entry);
}

void FileContent::Truncate(uint64_t size) {
  const CatalogEntry entry = BeginDataChange();
  if (size > size_) {
    Grow(entry, size, {});
  } else if (size < size_) {
    Shrink(entry, size);
  }
}

// Makes the file end with `data`. The new blocks are filled before any record points to them.
void FileContent::Grow(const CatalogEntry& entry, uint64_t offset, ConstByteSpan data) {
  const uint32_t blockSize = io_.BlockSize();
  // Keeps the end of the data within the volume, so the sum below cannot overflow and the block
  // count fits in 32 bits.
  if (!RangeFits(offset, data.size(), io_.BlocksToBytes(metadata_.volume.Header().totalBlocks))) {
    throw MakeError(FileError::Write);
  }
  const uint64_t size = offset + data.size();
  // With blocks of 4096 bytes, a size of 10000 takes 3 blocks. A fork of 2 blocks then lacks one;
  // a fork of 5 lacks none and keeps its spare ones.
  const auto blocks = static_cast<uint32_t>(DivideRoundingUp(size, blockSize));
  // Other writers leave files with blocks to spare.
  const uint32_t missing = blocks - std::min(blocks, extents_.TotalBlocks());
  const auto added = metadata_.allocation.Allocate(extents_, missing);
  if (!added) {
    throw MakeError(FileError::Write);
  }
  // No record points to the added blocks until StoreFork succeeds, so an exception before that
  // returns them.
  ScopeExit giveBack([&] { metadata_.allocation.Free(*added); });

  ExtentsDescriptorArray grown = extents_;
  grown.Add(*added);
  // The gap between the old end and the new data must read as zeros, not as what the blocks held
  // before.
  io_.ZeroData(grown, size_, offset);
  io_.WriteData(grown, offset, data);
  // Clears the tail when the file enters a further block. With 4096-byte blocks, growing from
  // 10000 to 13000 bytes clears 13000 to 16384; growing to 10300 stays in the third block and
  // clears nothing.
  if (blocks > DivideRoundingUp(size_, blockSize)) {
    io_.ZeroData(grown, size, io_.BlocksToBytes(blocks));
  }
  StoreFork(entry, std::move(grown), size);
  giveBack.Dismiss();
}

void FileContent::Shrink(const CatalogEntry& entry, uint64_t size) {
  ExtentsDescriptorArray kept = extents_;
  const ExtentsDescriptorArray removed =
      kept.Shrink(static_cast<uint32_t>(DivideRoundingUp(size, io_.BlockSize())));
  // Blocks that cannot be freed must be noticed before the records change. The freeing itself
  // waits until no record uses the blocks, or they could be given to another file too early.
  metadata_.allocation.CheckCanFree(removed);
  StoreFork(entry, std::move(kept), size);
  metadata_.allocation.Free(removed);
}

void FileContent::StoreFork(CatalogEntry entry, ExtentsDescriptorArray extents, uint64_t size) {
  entry.record.dataFork.logicalSize = size;
  extents.StoreIn(entry.record.dataFork);
  entry.record.contentModDate = CurrentHFSTime();
  entry.record.attributeModDate = entry.record.contentModDate;
  try {
    // The record holds the block count and first eight extents, the overflow file the others, so
    // both belong in one change.
    metadata_.catalog.Change([&] {
      metadata_.catalog.UpdateRecordFor(entry);
      metadata_.overflow.StoreExtents(id_, ForkType::Data, extents);
    });
  } catch (const Common::Error& error) {
    throw error.Is(FileError::DiskFull) ? MakeError(FileError::Write, error) : error;
  }
  // Reached only after the change has succeeded; on an exception the old extents and size stay in
  // force.
  extents_ = std::move(extents);
  size_ = size;
}

void SetTimes(CatalogRecord& record, const EntryTimes& times) {
  record.contentModDate = MsToHFSTime(times.modification);
  record.createDate = MsToHFSTime(times.creation);
  record.accessDate = MsToHFSTime(times.access);
}

void FileContent::SetTime(const EntryTimes& times) {
  CatalogEntry entry = metadata_.catalog.FindByFileID(id_);
  SetTimes(entry.record, times);
  entry.record.attributeModDate = CurrentHFSTime();
  metadata_.catalog.UpdateRecordFor(entry);
}

void FileContent::Flush() {
  // The flag is cleared after the write, so a failed flush is tried again by the next call.
  if (modified_) {
    io_.WriteBack();
    modified_ = false;
  }
}

PhysLocation FileContent::GetPhysLocation(uint64_t offset) const {
  if (isCompressed_) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= size_ || offset % io_.SectorSize() != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  const VolumeIo::Area area = io_.AreaByOffset(extents_, offset);
  return {area.offset / io_.SectorSize(), area.size / io_.SectorSize()};
}

std::vector<AllocatedRange> FileContent::GetAllocationMap(uint64_t offset, uint64_t length) const {
  if (length == 0 || offset >= size_) {
    throw MakeError(FileError::NotSupported);
  }
  // Limiting the length first avoids overflow when a caller passes a huge length to mean the rest
  // of the file.
  const uint64_t end = offset + std::min(length, size_ - offset);
  if (isCompressed_) {
    return {{offset, end - offset}};
  }
  std::vector<AllocatedRange> ranges;
  // Each range runs to the end of its contiguous area or of the request. If the first area ends at
  // 8192, a request from 4096 to 10000 gives 4096 bytes at 4096, then up to 1808 at 8192.
  for (; offset < end; offset += ranges.back().length) {
    ranges.push_back({offset, std::min(io_.AreaByOffset(extents_, offset).size, end - offset)});
  }
  return ranges;
}

}  // namespace hfsplus
