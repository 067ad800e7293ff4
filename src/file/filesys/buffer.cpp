// A driver's cached buffers, and the sector I/O that goes past them.

#include "file/filesys/buffer.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/scope_exit.h"
#include "common/threads.h"
#include "fdisk/ver2/simple_disk.h"
#include "file/filesys/capture_error.h"
#include "file/filesys/filesys_cache.h"

FileSystemDriver::BufferHeader::BufferHeader(FileSystemDriver& owner, uint64_t first,
                                             uint64_t count)
    : driver(owner),
      firstSector(first),
      sectorCount(count),
      memory(count * owner.SectorSize() + owner.BufferExtraSize(), owner.SectorSize()),
      sectors(memory.Span().first(count * owner.SectorSize())) {}

uint64_t FileSystemDriver::BufferHeader::Cost() const {
  constexpr uint64_t kBookkeepingBytes = 55;
  return (sectorCount + 1) * driver.SectorSize() + kBookkeepingBytes;  // One sector for alignment.
}

ByteSpan FileSystemDriver::Buffer::Extra() const {
  return header_->memory.Span().subspan(header_->sectors.size());
}

void FileSystemDriver::Buffer::PrepareToWrite() const {
  FileSystemDriver& driver = header_->driver;
  if (!driver.writePrepared_) {
    driver.PrepareToWrite();
    driver.TestWriteAccess(header_->firstSector);
  }
}

void FileSystemDriver::Buffer::Relocate(uint64_t newFirstSector) const {
  FileSystemDriver& driver = header_->driver;
  driver.CheckRange(newFirstSector, header_->sectorCount, FileError::Write);
  driver.DiscardBuffer(newFirstSector);

  const std::lock_guard lock(driver.bufferLock_);
  if (newFirstSector != header_->firstSector && driver.buffers_.contains(newFirstSector)) {
    throw MakeError(FileError::Corrupted);
  }
  auto node = driver.buffers_.extract(header_->firstSector);
  node.key() = newFirstSector;
  header_->firstSector = newFirstSector;
  driver.buffers_.insert(std::move(node));
  MarkDirty();
}

FileSystemDriver::Buffer FileSystemDriver::GetBuffer(uint64_t first, uint64_t count, Fill fill) {
  std::unique_lock lock(bufferLock_);
  if (const auto cached = buffers_.find(first); cached != buffers_.end()) {
    BufferHeader& header = *cached->second;
    if (header.sectorCount < count) {
      throw MakeError(FileError::Corrupted);
    }
    ++header.uses;
    return Buffer(header);
  }
  lock.unlock();

  CheckRange(first, count, FileError::Read);
  auto fresh = std::make_unique<BufferHeader>(*this, first, count);
  BufferHeader& header = *fresh;
  header.unread = fill == Fill::NoRead;
  if (fill == Fill::Read) {
    ReadFromVolume(header.sectors, first);
  }
  lock.lock();
  buffers_.emplace(first, std::move(fresh));
  lock.unlock();

  Buffer buffer(header);
  cache_->Admit(header);
  return buffer;
}

void FileSystemDriver::ReleaseBuffer(BufferHeader& header) noexcept {
  if (header.uses > 1) {
    --header.uses;
  } else {
    cache_->Retire(header);
  }
}

void FileSystemDriver::DiscardBuffer(uint64_t first) {
  cache_->Discard(*this, first, first);
}

void FileSystemDriver::DiscardBuffers(uint64_t first, uint64_t count) {
  if (count != 0) {
    cache_->Discard(*this, first, first + count - 1);
  }
}

void FileSystemDriver::FlushBuffers() {
  const std::lock_guard lock(bufferLock_);
  if (writingBack_) {
    return;
  }
  writingBack_ = true;
  const ScopeExit finished([&] { writingBack_ = false; });
  WriteDirtyBuffers();
}

void FileSystemDriver::WriteDirtyBuffers() {
  Common::Error firstFailure;
  for (const auto& [first, header] : buffers_) {
    if (!header->dirty) {
      continue;
    }
    const Common::Error failure = WriteToVolume(header->sectors, first);
    header->dirty = static_cast<bool>(failure);
    if (!firstFailure) {
      firstFailure = failure;
    }
  }
  if (firstFailure) {
    throw MakeError(FileError::Write, firstFailure);
  }
}

// The leading part of a range of sectors: either within one cached buffer, or not cached at all.
struct FileSystemDriver::CacheLookup {
  std::unique_lock<Common::RecursiveMutex> lock;  // Held for a cached part only.
  BufferHeader* header = nullptr;
  ByteSpan cached;
  uint64_t sectorCount = 0;
};

FileSystemDriver::CacheLookup FileSystemDriver::LookUpSectors(uint64_t first, uint64_t count) {
  std::unique_lock lock(bufferLock_);
  const auto after = buffers_.upper_bound(first);
  if (after != buffers_.end()) {
    count = std::min(count, after->first - first);
  }
  if (after != buffers_.begin()) {
    BufferHeader& header = *std::prev(after)->second;
    if (const uint64_t skipped = first - header.firstSector; skipped < header.sectorCount) {
      count = std::min(count, header.sectorCount - skipped);
      return {std::move(lock), &header,
              header.sectors.subspan(skipped * sectorSize_, count * sectorSize_), count};
    }
  }
  return {.sectorCount = count};
}

void FileSystemDriver::ReadNoCacheAligned(ByteSpan destination, uint64_t first) {
  while (destination.size() >= sectorSize_) {
    const CacheLookup part = LookUpSectors(first, destination.size() / sectorSize_);
    const uint64_t bytes = part.sectorCount * sectorSize_;
    if (part.header != nullptr) {
      CopyBytes(destination, part.cached);
    } else {
      ReadFromVolume(destination.first(bytes), first);
    }
    destination = destination.subspan(bytes);
    first += part.sectorCount;
  }
}

void FileSystemDriver::ReadNoCache(ByteSpan destination, uint64_t first, uint64_t unitSectors,
                                   uint64_t unitBase) {
  const uint64_t count = destination.size() / sectorSize_;
  const uint64_t misalignment = reinterpret_cast<uintptr_t>(destination.data()) % sectorSize_;
  if (count == 0 || misalignment == 0) {
    ReadNoCacheAligned(destination, first);
    return;
  }
  // The room of the last unit lets the others be read at the next aligned address and moved down.
  const uint64_t lastUnit = unitBase + AlignDown(first - unitBase + count - 1, unitSectors);
  const uint64_t leading = first < lastUnit ? lastUnit - first : 0;
  if (leading != 0) {
    const ByteSpan shifted = destination.subspan(sectorSize_ - misalignment, leading * sectorSize_);
    ReadNoCacheAligned(shifted, first);
    CopyBytes(destination, shifted);
  }
  const Buffer unit = GetBuffer(lastUnit, unitSectors);
  CopyBytes(destination.subspan(leading * sectorSize_),
            unit.Data().subspan((first + leading - lastUnit) * sectorSize_,
                                (count - leading) * sectorSize_));
}

void FileSystemDriver::WriteNoCache(ConstByteSpan source, uint64_t first) {
  while (source.size() >= sectorSize_) {
    const CacheLookup part = LookUpSectors(first, source.size() / sectorSize_);
    const ConstByteSpan data = source.first(part.sectorCount * sectorSize_);
    if (part.header != nullptr) {
      if (!writePrepared_) {
        TestWriteAccess(part.header->firstSector);
      }
      CopyBytes(part.cached, data);
      part.header->unread = false;
      part.header->dirty = true;
    } else if (const Common::Error failure = WriteToVolume(data, first)) {
      throw MakeError(FileError::Write, failure);
    }
    writePrepared_ = true;
    source = source.subspan(data.size());
    first += part.sectorCount;
  }
}

// Rewrites a sector as the volume has it: a cached copy may never have been read.
void FileSystemDriver::TestWriteAccess(uint64_t sector) {
  AlignedBuffer contents(sectorSize_, sectorSize_);
  ReadFromVolume(contents.Span(), sector);
  if (const Common::Error failure = WriteToVolume(contents.Span(), sector)) {
    throw MakeError(FileError::ReadOnly, failure);
  }
  writePrepared_ = true;
}

// Damaged metadata must not lead a driver into the neighbouring partition.
void FileSystemDriver::CheckRange(uint64_t first, uint64_t count, FileError failure) const {
  if (!RangeFits(first, count, sectorCount_)) {
    throw MakeError(failure, MakeError(FileError::Corrupted));
  }
}

void FileSystemDriver::ReadFromVolume(ByteSpan destination, uint64_t first) {
  CheckRange(first, destination.size() / sectorSize_, FileError::Read);
  if (const Common::Error failure =
          CurrentVolume().ReadSectors(startSector_ + first, destination)) {
    throw MakeError(FileError::Read, failure);
  }
}

Common::Error FileSystemDriver::WriteToVolume(ConstByteSpan source, uint64_t first) {
  Common::Error returned;
  const Common::Error thrown = CaptureError([&] {
    CheckRange(first, source.size() / sectorSize_, FileError::Write);
    returned = CurrentVolume().WriteSectors(startSector_ + first, source);
  });
  return thrown ? thrown : returned;
}
