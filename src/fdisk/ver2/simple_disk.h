#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"

namespace Fdisk {

enum class IoOperation : uint32_t { Read = 2, Write = 3, Flush = 4 };

struct Geometry {
  uint8_t sectorsPerTrack = 63;
  uint8_t highestHead = 15;
  uint64_t cylinders = 0;
};

// A sector-addressed disk. Size and geometry never change after construction. The interface
// imposes no locking: an implementation that is shared between threads serialises its own I/O.
class SimpleDisk {
 public:
  SimpleDisk(const SimpleDisk&) = delete;
  SimpleDisk& operator=(const SimpleDisk&) = delete;
  virtual ~SimpleDisk() = default;

  // Bytes per sector.
  uint32_t GetBlockSize() const { return blockSize_; }
  uint64_t GetLastSector() const { return lastSector_; }
  uint64_t GetSectorCount() const { return lastSector_ + 1; }
  const Geometry& GetGeometry() const { return geometry_; }

  // Moves `count` sectors between the disk and `buffer`; a flush moves nothing. A read without a
  // buffer only tells a snapshot volume that the sectors are wanted. Most disks return their
  // failure; the sequential image stream and the snapshot emulation throw it.
  [[nodiscard]] virtual Common::Error IoOp(IoOperation operation, uint64_t firstSector,
                                           void* buffer, uint32_t count) = 0;

  // IoOp over all the whole sectors of a span.
  [[nodiscard]] Common::Error ReadSectors(uint64_t firstSector, ByteSpan buffer);
  [[nodiscard]] Common::Error WriteSectors(uint64_t firstSector, ConstByteSpan data);
  // IoOp for a count of any size, in as few requests as possible.
  [[nodiscard]] Common::Error Transfer(IoOperation operation, uint64_t firstSector, void* buffer,
                                       uint64_t count);

 protected:
  SimpleDisk() = default;
  SimpleDisk(uint32_t blockSize, uint64_t lastSector, const Geometry& geometry = {})
      : blockSize_(blockSize), lastSector_(lastSector), geometry_(geometry) {}

  // Set by the constructor of the concrete class.
  uint32_t blockSize_ = 0;
  uint64_t lastSector_ = 0;
  Geometry geometry_;
};

}  // namespace Fdisk
