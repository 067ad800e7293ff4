// Where the chunks of a partition start. A chunk reaches to the next, or for `blocksPerChunk`.
#pragma once

#include <cstdint>
#include <vector>

#include "resizer/library/bitmap.h"

namespace resizer {

using ChunkStarts = std::vector<uint64_t>;

// Blocks per chunk: the nominal size, doubled as often as it takes for the map to stay loadable.
uint32_t ChunkBlocks(uint32_t nominalSectors, uint64_t sectors, uint32_t sectorsPerBlock,
                     bool variableLayout);

// At every multiple of the chunk size.
ChunkStarts FixedLayout(uint64_t blockCount, uint32_t blocksPerChunk);
// The same without the chunks that have no used block.
ChunkStarts GridLayout(const Bitmap& used, uint32_t blocksPerChunk);
// Wherever at least half a chunk of used blocks follows, chunks begin and end with the files, so
// that a file gives the same chunks at any place. No chunk has used blocks both before and from
// `headBlocks`.
ChunkStarts VariableLayout(const Bitmap& used, const Bitmap& fileStarts, uint64_t headBlocks,
                           uint32_t blocksPerChunk);

// Calls visit(begin, end) for each run of set bits, cut to the range.
template <typename Visit>
void ForEachRun(const Bitmap& bitmap, uint64_t begin, uint64_t end, Visit visit) {
  for (uint64_t run = bitmap.FindSet(begin, end); run != kNoBit;) {
    const uint64_t runEnd = bitmap.FindClear(run, end);
    visit(run, runEnd);
    run = bitmap.FindSet(runEnd, end);
  }
}

// The bitmap up to its last set bit, after `offset` clear bits.
Bitmap ShiftUp(const Bitmap& bitmap, uint64_t offset);

}  // namespace resizer
