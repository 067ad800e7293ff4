// The first two bytes choose the size of the output; the rest is compressed data.
#include <cassert>

#include "resizer/library/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t outputSize = (data[0] | data[1] << 8) % 20000;
  Bytes one(outputSize, 0x11);
  Bytes other(outputSize, 0x22);
  resizer::DecompressLZNT1(one, {data + 2, size - 2});
  resizer::DecompressLZNT1(other, {data + 2, size - 2});
  assert(one == other && "nothing of the old buffer may show through");
  return 0;
}
