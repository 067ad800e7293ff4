#pragma once

#include <cstdint>

#include "resizer/generic/fs_processor.h"

namespace resizer {

// Joins transfers that follow each other both on the volume and in memory. Nothing is certain to
// have happened before Flush.
class SectorBatch {
 public:
  SectorBatch(FSProcessor& volume, Fdisk::IoOperation operation)
      : volume_(volume), operation_(operation) {}

  // A null buffer only announces a read to a snapshot volume.
  void Add(uint64_t sector, uint64_t count, uint8_t* buffer);
  void Flush();

 private:
  FSProcessor& volume_;
  const Fdisk::IoOperation operation_;
  uint64_t sector_ = 0;
  uint64_t count_ = 0;
  uint8_t* buffer_ = nullptr;
};

}  // namespace resizer
