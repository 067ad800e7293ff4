// The edits that the ReFS fuzz targets make to a volume's structures before the builder seals
// their checksums.
#pragma once

#include <cstddef>

#include "common/byte_view.h"

namespace refs_fuzz {

// The input is a list of edits of 4 bytes: which structure (counted in the order they are sealed),
// a 16-bit offset in it and a byte to put there.
struct Edits {
  ConstByteSpan input;
  size_t seen = 0;

  void Apply(MutableByteView bytes) {
    for (size_t at = 0; at + 4 <= input.size(); at += 4) {
      if (input[at] != seen % 256) {
        continue;
      }
      const uint32_t offset = input[at + 1] | input[at + 2] << 8;
      if (offset < bytes.size()) {
        bytes.data()[offset] = input[at + 3];
      }
    }
    ++seen;
  }
};

}  // namespace refs_fuzz
