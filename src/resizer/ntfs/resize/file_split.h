#pragma once

#include <cstdint>

#include "resizer/ntfs/resize/record_plan.h"
#include "resizer/ntfs/resize/record_update.h"

namespace resizer::ntfs {

// Lays out anew a file whose converted run lists outgrow its records: cuts them into pieces that
// fit, spreads the attributes over as many records as that takes, and lists them. The result is
// patches in `plan`. Throws FullCopyingRequired for lack of free records or clusters.
void SplitFile(const Volume& source, uint64_t reference, RecordUpdater& updater, BlockMap& map,
               RecordPlan& plan);

}  // namespace resizer::ntfs
