// Writers of zlib streams (RFC 1950 and 1951) that trade compression ratio for speed.
// Any inflater reads their output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace resizer {

// The room that both writers need for `size` input bytes.
constexpr uint64_t ZipBound(uint64_t size) {
  return size + 11 + size / 13107;
}

// Writes `input` as stored deflate blocks and returns the stream's length.
// `output` holds at least ZipBound(input.size()) bytes.
size_t WriteStoredZipStream(ConstByteSpan input, ByteSpan output);

// Writes `input` as one fixed-Huffman block, or as stored blocks when that would not be shorter.
// One greedy pass without allocation. `output` holds at least ZipBound(input.size()) bytes, all of
// which may be overwritten.
size_t WriteFastZipStream(ConstByteSpan input, ByteSpan output);

// Estimates how many input bytes repeat something within the preceding 32 KiB. Stops at the end of
// the match with which the estimate reaches `limit`.
uint64_t EstimateMatchedBytes(ConstByteSpan input, uint64_t limit);

}  // namespace resizer
