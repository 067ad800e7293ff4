#pragma once

#include <span>

#include "resizer/backup/builder/parents.h"

namespace resizer {

// Stores the chunks and maps of a group of partitions through one pipeline, and adds their bytes to
// the point's sizes. While the context holds an inconsistency no map is written.
void BackupPartitions(BuildContext& context, Parents& parents,
                      std::span<PartitionAdditions* const> group, bool isLastGroup,
                      PointSizes& sizes);

}  // namespace resizer
