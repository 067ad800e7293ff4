/*
 * Compares two files block by block and adds up the bytes of the blocks that differ, reading both
 * in step until neither has data left.
 */
#include "harness/limits.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

size_t ReadSome(std::ifstream& file, std::vector<char>& buffer) {
  // A short read at the end puts the stream in a failed state, so later calls get 0 while the
  // longer file goes on.
  file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  return static_cast<size_t>(file.gcount());
}

}  // namespace

uint64_t ChangedBytes(const std::string& before, const std::string& after, size_t blockSize) {
  std::ifstream first(before, std::ios::binary);
  std::ifstream second(after, std::ios::binary);
  if (!first || !second) {
    throw std::runtime_error("cannot open " + before + " and " + after);
  }
  constexpr size_t kBlocksPerRead = 256;
  // A whole number of blocks, 1 MiB at the default size, so block boundaries stay aligned from
  // read to read.
  std::vector<char> one(blockSize * kBlocksPerRead);
  std::vector<char> other(one.size());
  uint64_t changed = 0;
  while (true) {
    const size_t got = ReadSome(first, one);
    const size_t gotOther = ReadSome(second, other);
    if (got == 0 && gotOther == 0) {
      return changed;
    }
    for (size_t at = 0; at < std::max(got, gotOther); at += blockSize) {
      // Past a file's end the length is 0: files of 4096 and 5000 bytes differ by 904 in the
      // second block.
      const size_t length = at < got ? std::min(blockSize, got - at) : 0;
      const size_t otherLength = at < gotOther ? std::min(blockSize, gotOther - at) : 0;
      const auto start = one.begin() + static_cast<std::ptrdiff_t>(at);
      const bool same =
          length == otherLength && std::equal(start, start + static_cast<std::ptrdiff_t>(length),
                                              other.begin() + static_cast<std::ptrdiff_t>(at));
      if (!same) {
        changed += std::max(length, otherLength);
      }
    }
  }
}
