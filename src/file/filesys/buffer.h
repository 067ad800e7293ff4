#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "file/filesys/filesys.h"

// A run of sectors in the cache. Drivers hold it through Buffer.
struct FileSystemDriver::BufferHeader : LRUList<BufferHeader> {
  BufferHeader(FileSystemDriver& owner, uint64_t first, uint64_t count);

  // What the buffer counts against the cache's budget.
  uint64_t Cost() const;

  FileSystemDriver& driver;
  uint64_t firstSector;
  const uint64_t sectorCount;
  AlignedBuffer memory;  // The sectors, then the driver's extra bytes.
  const ByteSpan sectors;
  std::atomic<uint32_t> uses = 1;
  std::atomic<bool> dirty = false;
  bool unread = false;  // Neither read from the volume nor filled by the driver.
};

// A counted handle on a cached run of sectors, or null. The data is aligned to the sector size and
// stays in place while a handle exists. To change it: PrepareToWrite, change the bytes, MarkDirty.
// Marking first is not enough, since any call into the cache may write the buffer back.
class FileSystemDriver::Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& other) : header_(other.header_) {
    if (header_ != nullptr) {
      ++header_->uses;
    }
  }
  Buffer(Buffer&& other) noexcept : header_(std::exchange(other.header_, nullptr)) {}
  Buffer& operator=(Buffer other) noexcept {
    std::swap(header_, other.header_);
    return *this;
  }
  ~Buffer() {
    if (header_ != nullptr) {
      header_->driver.ReleaseBuffer(*header_);
    }
  }

  explicit operator bool() const { return header_ != nullptr; }

  uint64_t FirstSector() const { return header_->firstSector; }
  uint64_t SectorCount() const { return header_->sectorCount; }

  ByteSpan Data() const { return header_->sectors; }
  ByteView View() const { return ByteView(header_->sectors); }
  MutableByteView MutableView() const { return MutableByteView(header_->sectors); }

  // The driver's BufferExtraSize bytes, which directly follow the data.
  ByteSpan Extra() const;

  // At the driver's first change, proves that the volume accepts writes, or throws
  // FileError::ReadOnly.
  void PrepareToWrite() const;

  void MarkDirty() const {
    header_->unread = false;
    header_->dirty = true;
  }
  bool IsDirty() const { return header_->dirty; }

  // PrepareToWrite, a checked store and MarkDirty in one.
  template <class T>
  void Write(uint64_t offset, const T& value) const {
    PrepareToWrite();
    MutableView().Write(offset, value);
    MarkDirty();
  }

  // Moves the buffer to another place on the volume, where the next write-back stores it. An
  // unused buffer that starts there is forgotten; one in use is FileError::Corrupted.
  void Relocate(uint64_t newFirstSector) const;

 private:
  friend class FileSystemDriver;

  // Takes over one use.
  explicit Buffer(BufferHeader& header) : header_(&header) {}

  BufferHeader* header_ = nullptr;
};
