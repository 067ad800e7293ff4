// Reading many chunks of an archive in one sequential sweep.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "file/file.h"
#include "resizer/library/cancel.h"
#include "resizer/library/progress.h"

namespace resizer {

struct SortedChunk {
  uint64_t offset = 0;
  uint32_t size = 0;
  const void* owner = nullptr;  // Whatever the sink needs to know about the chunk.

  uint64_t End() const { return offset + size; }
};

class SortedChunkSink {
 public:
  virtual ~SortedChunkSink() = default;

  // The bytes are valid only during the call.
  virtual void Take(const SortedChunk& chunk, ConstByteSpan bytes) = 0;
};

// Reads the chunks, which must be in ascending order and must not overlap, in pieces of about
// 4 MiB; gaps of up to 64 KiB between chunks are read through. `progress` is set to `base` plus
// the end of each piece.
void ReadSortedChunks(SortedChunkSink& sink, std::span<const SortedChunk> chunks, ri_file& archive,
                      const CancelFlag* cancel, Progress& progress, uint64_t base);

}  // namespace resizer
