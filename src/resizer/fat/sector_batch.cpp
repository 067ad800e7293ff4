/*
 * Gathers adjoining pieces into one run and issues it when a piece does not fit on or at Flush, so
 * buffers must stay valid until then.
 */
#include "resizer/fat/sector_batch.h"

namespace resizer {

void SectorBatch::Add(uint64_t sector, uint64_t count, uint8_t* buffer) {
  // Null buffers join by sector alone.
  const uint8_t* end = buffer_ == nullptr ? nullptr : buffer_ + count_ * volume_.SectorSize();
  if (sector != sector_ + count_ || buffer != end) {
    Flush();
    sector_ = sector;
    buffer_ = buffer;
  }
  count_ += count;
}

void SectorBatch::Flush() {
  const uint64_t count = std::exchange(count_, 0);
  if (count == 0) {
    return;
  }
  if (operation_ == Fdisk::IoOperation::Read) {
    volume_.Read(sector_, count, buffer_);
  } else {
    volume_.Write(sector_, count, buffer_);
  }
}

}  // namespace resizer
