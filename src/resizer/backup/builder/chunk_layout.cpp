/*
 * Decides how large chunks are and at which blocks they start. ChunkBlocks fixes the size, and one
 * of the layouts then walks the bitmap of used blocks and collects ascending starts.
 * VariableLayout lets FileBoundaries find the stretches where chunks follow files and falls back
 * to grid lines between them.
 */
#include "resizer/backup/builder/chunk_layout.h"

#include <algorithm>
#include <bit>

namespace resizer {
namespace {

// An entry table of this many chunks takes 1 GiB. The variable layout may need twice the chunks.
constexpr uint64_t kMaxChunks = 0x3333333;

class FileBoundaries {
 public:
  FileBoundaries(const Bitmap& used, const Bitmap& fileStarts, uint32_t blocksPerChunk)
      : used_(used),
        fileStarts_(fileStarts),
        whole_(blocksPerChunk),
        half_(DivideRoundingUp(blocksPerChunk, 2)) {}

  // The first block from which half a chunk is in use by one file; kNoBit when there is none.
  uint64_t Eligible(uint64_t from) const {
    // With half a chunk being 4 blocks, blocks 0-1 and 3-9 used and files starting at 0 and 4: 0
    // fails at the unused block 2, 3 fails because a file starts at 4, and 4 is returned.
    uint64_t block = used_.FindSet(from);
    while (block != kNoBit) {
      const uint64_t unused = used_.FindClear(block + 1, block + half_);
      if (unused < block + half_) {
        block = used_.FindSet(unused);
        continue;
      }
      const uint64_t file = fileStarts_.FindSet(block + 1, block + half_);
      if (file == kNoBit) {
        break;
      }
      block = file;
    }
    return block;
  }

  uint64_t VariableEnd(uint64_t start) const {
    // The end lies between half a chunk and a whole one after `start`, at the first unused block
    // or file start there.
    return std::min(used_.FindClear(start + half_, start + whole_),
                    fileStarts_.FindSet(start + half_, start + whole_));
  }

 private:
  const Bitmap& used_;
  const Bitmap& fileStarts_;
  const uint64_t whole_;
  const uint64_t half_;
};

}  // namespace

uint32_t ChunkBlocks(uint32_t nominalSectors, uint64_t sectors, uint32_t sectorsPerBlock,
                     bool variableLayout) {
  const uint64_t blocks = std::max(1U, nominalSectors / sectorsPerBlock);
  const uint64_t excess = sectors / sectorsPerBlock / blocks / (kMaxChunks >> variableLayout);
  // The bit width of the excess is the number of doublings: an excess of 3 gives 2, so 64 blocks
  // become 256. An excess of 0 changes nothing.
  return static_cast<uint32_t>(std::min<uint64_t>(blocks << std::bit_width(excess), UINT32_MAX));
}

ChunkStarts FixedLayout(uint64_t blockCount, uint32_t blocksPerChunk) {
  ChunkStarts starts(DivideRoundingUp(blockCount, blocksPerChunk));
  for (size_t i = 0; i < starts.size(); ++i) {
    starts[i] = i * blocksPerChunk;
  }
  return starts;
}

ChunkStarts GridLayout(const Bitmap& used, uint32_t blocksPerChunk) {
  ChunkStarts starts;
  for (uint64_t block = used.FindSet(); block != kNoBit;
       block = used.FindSet(starts.back() + blocksPerChunk)) {
    // Continuing one chunk after this start keeps a chunk from being listed twice: for 8 blocks
    // per chunk and used blocks 3, 5 and 20 the starts are 0 and 16.
    starts.push_back(AlignDown(block, blocksPerChunk));
  }
  return starts;
}

ChunkStarts VariableLayout(const Bitmap& used, const Bitmap& fileStarts, uint64_t headBlocks,
                           uint32_t blocksPerChunk) {
  ChunkStarts starts;
  uint64_t block = used.FindSet();
  // Chunks of the head start at used blocks, off the grid, and are cut at `headBlocks`.
  while (block < headBlocks) {
    starts.push_back(block);
    block = used.FindSet(std::min(block + blocksPerChunk, headBlocks));
  }
  const FileBoundaries files(used, fileStarts, blocksPerChunk);
  for (uint64_t eligible = files.Eligible(block); block != kNoBit;) {
    starts.push_back(block);
    if (block < eligible) {
      // Up to the eligible block chunks end at grid lines. With 8 blocks per chunk and 21
      // eligible, a chunk from 5 ends at 8 and one from 17 ends at 21, so the next starts exactly
      // there.
      block = used.FindSet(std::min(AlignDown(block, blocksPerChunk) + blocksPerChunk, eligible));
    } else {
      block = used.FindSet(files.VariableEnd(block));
      // Searched anew only after a chunk has used it up; until then the earlier answer still
      // holds.
      eligible = files.Eligible(block);
    }
  }
  return starts;
}

Bitmap ShiftUp(const Bitmap& bitmap, uint64_t offset) {
  Bitmap shifted(offset + bitmap.SetBitsEnd());
  ForEachRun(bitmap, 0, kNoBit, [&](uint64_t begin, uint64_t end) {
    shifted.SetRange(offset + begin, offset + end, true);
  });
  return shifted;
}

}  // namespace resizer
