/*
 * Sweeps through the archive in ascending order and hands every chunk to the sink. Neighbouring
 * chunks are joined into groups, for which the archive gets a read advice, and each group is read
 * in pieces that fit one buffer. The whole list is checked first, so a bad order fails before
 * anything is read.
 */
#include "resizer/backup/maintenance/read_sorted_chunks.h"

#include <algorithm>

#include "backup/archive_control.h"
#include "resizer/backup/archive_access.h"

namespace resizer {
namespace {

// The two sizes add up to 0x400000, the usual buffer of 4 MiB.
constexpr uint64_t kPieceBytes = 0x3F0000;
constexpr uint64_t kReadThrough = 0x10000;

void CheckOrder(std::span<const SortedChunk> chunks) {
  for (size_t index = 1; index < chunks.size(); ++index) {
    const SortedChunk& previous = chunks[index - 1];
    const SortedChunk& chunk = chunks[index];
    if (chunk.offset < previous.offset) {
      throw InternalError("chunks are not sorted");
    }
    // Equal neighbours are allowed and each is delivered; a partial overlap means damaged data.
    const bool same = chunk.offset == previous.offset && chunk.size == previous.size;
    if (chunk.offset < previous.End() && !same) {
      throw CorruptImage();
    }
  }
}

}  // namespace

void ReadSortedChunks(SortedChunkSink& sink, std::span<const SortedChunk> chunks, ri_file& archive,
                      const CancelFlag* cancel, Progress& progress, uint64_t base) {
  CheckOrder(chunks);
  uint64_t largest = 0;
  for (const SortedChunk& chunk : chunks) {
    largest = std::max<uint64_t>(largest, chunk.size);
  }
  // The buffer holds even the largest chunk, so every piece takes at least one chunk and the loop
  // below moves on.
  Bytes buffer(std::max(kPieceBytes, largest) + kReadThrough);

  for (size_t groupBegin = 0; groupBegin < chunks.size();) {
    size_t groupEnd = groupBegin + 1;
    uint64_t end = chunks[groupBegin].End();
    while (groupEnd < chunks.size() && chunks[groupEnd].offset <= end + kReadThrough) {
      end = std::max(end, chunks[groupEnd].End());
      ++groupEnd;
    }
    backupmedia::ReadAdviceRequest advice;
    advice.start = static_cast<int64_t>(chunks[groupBegin].offset);
    advice.length = static_cast<int64_t>(end - chunks[groupBegin].offset);
    SendIfSupported(archive, advice, ResizerError::ReadError);

    for (size_t pieceBegin = groupBegin; pieceBegin < groupEnd;) {
      const uint64_t start = chunks[pieceBegin].offset;
      size_t pieceEnd = pieceBegin;
      uint64_t pieceEndOffset = start;
      while (pieceEnd < groupEnd && chunks[pieceEnd].End() - start <= buffer.size()) {
        pieceEndOffset = std::max(pieceEndOffset, chunks[pieceEnd].End());
        ++pieceEnd;
      }
      // Gaps inside the piece are read along with it, and the sink receives just its own part.
      const ByteSpan piece = ByteSpan(buffer).first(pieceEndOffset - start);
      ReadExactly(archive, start, piece);
      progress.SetPosition(base + pieceEndOffset);
      for (size_t index = pieceBegin; index < pieceEnd; ++index) {
        ThrowIfCanceled(cancel);
        const SortedChunk& chunk = chunks[index];
        sink.Take(chunk, piece.subspan(chunk.offset - start, chunk.size));
      }
      pieceBegin = pieceEnd;
    }
    groupBegin = groupEnd;
  }
}

}  // namespace resizer
