// Making and showing test data.
#pragma once

#include <initializer_list>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

// A small generator that gives the same numbers for a seed in every build.
class TestRandom {
 public:
  explicit TestRandom(uint64_t seed) : state_(seed) {}

  uint64_t Next();
  // In [0, limit), and in [low, high].
  uint64_t Below(uint64_t limit) { return Next() % limit; }
  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
  void Fill(ByteSpan bytes);

 private:
  uint64_t state_;
};

Bytes RandomBytes(size_t size, uint64_t seed = 1);
// Text-like data that compresses to about a third.
Bytes CompressibleBytes(size_t size, uint64_t seed = 1);
Bytes ToBytes(std::string_view text);
// The parts one after another.
Bytes Joined(std::initializer_list<ConstByteSpan> parts);

// Anything but hexadecimal digits is skipped.
Bytes FromHex(std::string_view hex);
std::string ToHex(ConstByteSpan bytes);

// The whole chain in UTF-8.
std::string Describe(const Common::Error& error);
