// Mapping pairs, the stored form of a run list. Each pair is a header byte, a run length and the
// distance from the previous run's first cluster, both as little-endian two's complement numbers
// whose sizes are the header's low and high nibble. A pair without a distance is a hole, and a zero
// header ends the list. What counts as a valid run is left to the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace ntfs {

// Stands for the first cluster of a run that has none.
inline constexpr uint64_t kHoleLcn = ~uint64_t{0};

inline constexpr size_t kMaxMappingPairSize = 17;

struct MappingPair {
  int64_t length = 0;
  int64_t lcnDelta = 0;
  uint8_t lengthSize = 0;
  uint8_t deltaSize = 0;

  bool IsHole() const { return deltaSize == 0; }
  size_t EncodedSize() const { return size_t{1} + lengthSize + deltaSize; }
};

// The pair at the start of `bytes`. None when it has no length, when a number takes more than
// 8 bytes, or when no byte is left after it for the next header. The terminator gives none too:
// callers test for it first.
std::optional<MappingPair> DecodeMappingPair(ConstByteSpan bytes);

// The shortest pair for a run; no `lcnDelta` makes it a hole.
MappingPair MakeMappingPair(uint64_t length, std::optional<int64_t> lcnDelta);

void AppendMappingPair(const MappingPair& pair, Bytes& out);

// The fewest bytes that hold `value`: 1 to 6, or 8.
uint8_t NumberSize(int64_t value);

}  // namespace ntfs
