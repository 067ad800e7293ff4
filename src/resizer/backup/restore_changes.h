// Finds the chunks that a restore need not write because the target already holds them. In a
// bitmap of chunks a set bit means "do not write".
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "fdisk/ver2/change_block_tracker.h"
#include "resizer/backup/chunk_maps.h"
#include "resizer/generic/partition_information.h"
#include "resizer/library/progress.h"

namespace resizer {

// The sorted answer of the tracker for the whole target; nothing if it cannot tell.
std::optional<Fdisk::SectorRegions> AskTracker(Fdisk::ChangeBlockTracker& tracker,
                                               std::string_view sinceChangeId,
                                               const PartitionInformation& target);

// Gives `value` to the bit of every chunk that has a used block in one of the sorted ranges, or
// that starts before the partition. With an empty block bitmap every block counts as used.
void MarkChunksByRanges(Bitmap& chunks, const Fdisk::SectorRegions& ranges, const ChunkMapInfo& map,
                        const Bitmap& usedBlocks, bool value);

// Reads the set chunks from the target and clears the bit of each that has another digest there,
// or does not lie wholly inside it.
void FillExcludeBitmap(Bitmap& chunks, const ChunkMapInfo& map, const PartitionInformation& target,
                       std::span<const BlockDigest> digests, const Bitmap& usedBlocks,
                       Progress& progress);

}  // namespace resizer
