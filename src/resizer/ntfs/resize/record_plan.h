// The dry run of a resize: every record is converted in memory before anything is written, so that
// a layout that does not work can still be dropped.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "resizer/ntfs/file_filter.h"
#include "resizer/ntfs/resize/block_map.h"

namespace resizer::ntfs {

// A new attribute list.
struct ClusterPatch {
  StoredRunlist runs;
  Bytes data;
};

// What is left to do about the records once the blocks have been placed.
struct RecordPlan {
  Bitmap mftBitmap;
  Bitmap recordsToUpdate;   // They change, and fit: the copy converts them on their way.
  Bitmap recordsToRewrite;  // Their attribute lists or index blocks change after the copy.

  // The files that no longer fit their records are laid out anew here and written after the copy.
  std::map<uint64_t, Bytes> recordPatches;
  std::vector<ClusterPatch> clusterPatches;
  // File::AttributeListSectors of those files, before and after.
  uint64_t oldListSectors = 0;
  uint64_t newListSectors = 0;
};

// How much of the dry run a placement needs.
enum class DryRun {
  AllRecords,
  // Packing in order cannot lengthen a run list, so only the regenerated streams can overflow.
  RegeneratedOnly,
  // The same, and no other record changes at all.
  NothingMoves,
};

// Completes `plan`, which starts as the read left it. Throws FullCopyingRequired when a file cannot
// be made to fit; `plan` and `map` are then of no further use.
void UpdateFileRecords(const Volume& source, const FileFilter& filter, DryRun extent, BlockMap& map,
                       RecordPlan& plan);

}  // namespace resizer::ntfs
