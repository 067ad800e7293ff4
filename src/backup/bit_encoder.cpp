#include "backup/bit_encoder.h"

#include <algorithm>

#include "common/file_error.h"

namespace backupmedia {

BitEncoder::BitEncoder(ByteSpan buffer) : buffer_(buffer) {
  std::ranges::fill(buffer_, 0);
}

void BitEncoder::Encode(uint64_t value, unsigned width) {
  if (width > buffer_.size() * 8 - position_)
    throw MakeError(FileError::InvalidUsage);
  while (width > 0) {
    const unsigned shift = position_ % 8;
    const unsigned count = std::min(width, 8 - shift);
    buffer_[position_ / 8] |= static_cast<uint8_t>((value & ((1u << count) - 1)) << shift);
    value >>= count;
    width -= count;
    position_ += count;
  }
}

uint64_t BitDecoder::Decode(unsigned width) {
  if (width > BitsLeft())
    throw MakeError(FileError::Corrupted);
  uint64_t value = 0;
  for (unsigned done = 0; done < width;) {
    const unsigned shift = position_ % 8;
    const unsigned count = std::min(width - done, 8 - shift);
    value |= uint64_t{(buffer_[position_ / 8] >> shift) & ((1u << count) - 1)} << done;
    done += count;
    position_ += count;
  }
  return value;
}

}  // namespace backupmedia
