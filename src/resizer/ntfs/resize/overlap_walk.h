// Placing clusters on a drive that still holds blocks which have not been read yet.
#pragma once

#include <cstdint>

#include "resizer/library/number_array.h"

namespace resizer::ntfs {

struct PositionRange {
  uint64_t begin = 0;
  uint64_t end = 0;

  bool Contains(uint64_t position) const { return position >= begin && position < end; }
  uint64_t Size() const { return end - begin; }
};

// Positions are the destination's clusters without those that stay as they are. The clusters to
// place are numbered in the order in which they are read and written.
struct OverlapProblem {
  uint64_t clusters = 0;
  uint64_t extent = 0;        // The positions from here on are not used.
  uint64_t bootClusters = 0;  // The first clusters, which must take the first positions.
  PositionRange reserved;     // For the regenerated streams.
  PositionRange overlap;
  // For each position of the overlap, the last cluster that needs a block which lies there now.
  NumberArray lastReaders;
};

struct OverlapSolution {
  NumberArray positions;  // By cluster.
  // Cluster i may be written once cluster i + lag has been read.
  uint64_t lag = 0;
  uint64_t nextFree = 0;
};

// Prefers a short lag to an orderly layout: it passes over positions that are still occupied.
OverlapSolution SolveOverlap(const OverlapProblem& problem);

}  // namespace resizer::ntfs
