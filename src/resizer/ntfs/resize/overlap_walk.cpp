#include "resizer/ntfs/resize/overlap_walk.h"

#include <algorithm>
#include <optional>

#include "resizer/library/bitmap.h"
#include "resizer/ntfs/defects.h"

namespace resizer::ntfs {
namespace {

// One pass over the clusters. It goes up through the overlap as long as the positions are vacated
// in time, leaps to the space above it at the first that is not, and comes back when that is full.
class Walk {
 public:
  Walk(const OverlapProblem& problem, uint64_t lag)
      : problem_(problem),
        overlapEnd_(BeforeReserved(problem.overlap.end)),
        limit_(BeforeReserved(problem.extent)),
        firstChoice_(std::max(problem.overlap.begin, problem.bootClusters)),
        lowestFree_(firstChoice_),
        taken_(problem.overlap.Size()),
        lag_(lag) {
    for (uint64_t position = problem.reserved.begin; position < problem.reserved.end; ++position) {
      Take(position);
    }
  }

  OverlapSolution Run() {
    OverlapSolution solution;
    solution.positions.Init(problem_.clusters, problem_.extent);
    uint64_t position = 0;
    for (uint64_t cluster = 0; cluster < problem_.clusters; ++cluster) {
      position = Choose(PastReserved(position), cluster);
      Ensure(!problem_.reserved.Contains(position), "block is in bitmap area");
      Take(position);
      solution.positions.Set(cluster, position++);
    }
    solution.lag = lag_;
    solution.nextFree = nextFree_.value_or(position);
    return solution;
  }

  // Whether it had to scatter clusters under a shorter lag than it ended with.
  bool CouldDoBetter() const { return searchRaisedLag_; }

 private:
  uint64_t BeforeReserved(uint64_t end) const {
    return end > problem_.reserved.begin && end <= problem_.reserved.end ? problem_.reserved.begin
                                                                         : end;
  }

  uint64_t PastReserved(uint64_t position) const {
    return problem_.reserved.Contains(position) ? problem_.reserved.end : position;
  }

  void Take(uint64_t position) {
    if (problem_.overlap.Contains(position))
      taken_.Set(position - problem_.overlap.begin);
  }

  uint64_t NextUntaken(uint64_t position) const {
    return problem_.overlap.begin + taken_.FindClear(position - problem_.overlap.begin);
  }

  uint64_t LagNeeded(uint64_t position, uint64_t cluster) const {
    if (!problem_.overlap.Contains(position))
      return 0;
    return std::max(problem_.lastReaders.Get(position - problem_.overlap.begin), cluster) - cluster;
  }

  uint64_t Choose(uint64_t position, uint64_t cluster) {
    if (position >= limit_) {
      nextFree_ = nextFree_.value_or(position);
      limit_ = overlapEnd_;
      return Search(overlapEnd_, cluster);
    }
    if (position < firstChoice_) {
      lag_ = std::max(lag_, LagNeeded(position, cluster));
      return position;
    }
    if (position >= overlapEnd_)
      return position;
    if (overlapEnd_ >= limit_)
      return Search(position, cluster);
    return LagNeeded(position, cluster) <= lag_ ? position : PastReserved(overlapEnd_);
  }

  // Once round the overlap. If no position is vacated in time, the lag grows as little as it must.
  uint64_t Search(uint64_t from, uint64_t cluster) {
    std::optional<uint64_t> best;
    const auto scan = [&](uint64_t begin, uint64_t end) {
      for (uint64_t at = NextUntaken(begin); at < end; at = NextUntaken(at + 1)) {
        if (!best || LagNeeded(at, cluster) < LagNeeded(*best, cluster))
          best = at;
        if (LagNeeded(at, cluster) <= lag_)
          return true;
      }
      return false;
    };
    if (scan(from, overlapEnd_))
      return *best;
    nextFree_ = nextFree_.value_or(overlapEnd_);
    lowestFree_ = NextUntaken(lowestFree_);
    if (scan(lowestFree_, from))
      return *best;
    Ensure(best.has_value(), "not enough blocks while filling block map");
    lag_ = LagNeeded(*best, cluster);
    searchRaisedLag_ = true;
    return *best;
  }

  const OverlapProblem& problem_;
  const uint64_t overlapEnd_;
  uint64_t limit_;
  const uint64_t firstChoice_;  // Below it the clusters go in order, whatever that costs.
  uint64_t lowestFree_;
  Bitmap taken_;  // Of the overlap.
  uint64_t lag_;
  bool searchRaisedLag_ = false;
  std::optional<uint64_t> nextFree_;
};

}  // namespace

OverlapSolution SolveOverlap(const OverlapProblem& problem) {
  for (uint64_t lag = 0;;) {
    Walk walk(problem, lag);
    OverlapSolution solution = walk.Run();
    if (!walk.CouldDoBetter())
      return solution;
    lag = solution.lag;
  }
}

}  // namespace resizer::ntfs
