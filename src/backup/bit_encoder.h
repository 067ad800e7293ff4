// Streams of bit fields. Bit i of a stream is bit i % 8 of byte i / 8, and every field is stored
// with its least significant bit first.

#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace backupmedia {

class BitEncoder {
 public:
  // Fills the buffer with zeros.
  explicit BitEncoder(ByteSpan buffer);

  // Appends the low `width` bits of `value`. Throws FileError::InvalidUsage past the buffer's end.
  void Encode(uint64_t value, unsigned width);

 private:
  ByteSpan buffer_;
  size_t position_ = 0;
};

class BitDecoder {
 public:
  explicit BitDecoder(ConstByteSpan buffer) : buffer_(buffer) {}

  // Takes the next `width` bits, at most 64. Throws FileError::Corrupted past the buffer's end.
  uint64_t Decode(unsigned width);

  size_t BitsLeft() const { return buffer_.size() * 8 - position_; }

 private:
  ConstByteSpan buffer_;
  size_t position_ = 0;
};

}  // namespace backupmedia
