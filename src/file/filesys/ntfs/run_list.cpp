/*
 * Keeps the mapping from a value's clusters (VCN) to the volume's (LCN) as runs in VCN order
 * without gaps, holes included. Decode adds the mapping pairs of one segment behind the runs
 * already there, so segments have to be decoded in order. Encoding takes any range of VCNs and can
 * stop at a size limit, which lets a caller spread the runs over several segments. Append and
 * Split change the list at its end alone, and lookups search it by halving.
 */
#include "file/filesys/ntfs/run_list.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace ntfs {
namespace {

constexpr uint8_t kMaxNumberSize = 5;

bool IsWithinLimits(const MappingPair& pair) {
  constexpr auto kLimit = static_cast<int64_t>(kRunNumberLimit);
  return pair.lengthSize <= kMaxNumberSize && pair.deltaSize <= kMaxNumberSize && pair.length > 0 &&
         pair.length < kLimit && pair.lcnDelta >= -kLimit && pair.lcnDelta < kLimit;
}

}  // namespace

void RunList::Decode(ConstByteSpan pairs, uint64_t endVcn, uint64_t clusterCount) {
  // Starts at 0 in each call, so the first delta of a segment is absolute. Later ones are relative
  // to the last run that is not a hole: 100, a hole, then -20 give LCN 100, a hole and LCN 80.
  uint64_t lcn = 0;
  // Running out of bytes doesn't end the loop, so pairs without a terminating zero are not taken
  // for complete.
  while (pairs.empty() || pairs.front() != 0) {
    const std::optional<MappingPair> pair = DecodeMappingPair(pairs);
    if (!pair || !IsWithinLimits(*pair))
      ThrowCorrupted();
    Run run{.vcn = EndVcn(), .length = static_cast<uint64_t>(pair->length)};
    if (!pair->IsHole()) {
      // A negative delta is added by unsigned wraparound, and the range check catches a result
      // outside the volume.
      lcn += static_cast<uint64_t>(pair->lcnDelta);
      if (!RangeFits(lcn, run.length, clusterCount))
        ThrowCorrupted();
      run.lcn = lcn;
    }
    runs_.push_back(run);
    pairs = pairs.subspan(pair->EncodedSize());
  }
  if (EndVcn() != endVcn)
    ThrowCorrupted();
}

Bytes RunList::Encode(uint64_t firstVcn, uint64_t endVcn) const {
  Bytes pairs;
  EncodeRuns(firstVcn, endVcn, SIZE_MAX, pairs);
  pairs.push_back(0);
  return pairs;
}

uint64_t RunList::FittingEndVcn(uint64_t firstVcn, size_t pairsSize) const {
  return EncodeFitting(firstVcn, pairsSize).second;
}

std::pair<Bytes, uint64_t> RunList::EncodeFitting(uint64_t firstVcn, size_t pairsSize) const {
  Bytes pairs;
  const uint64_t endVcn = EncodeRuns(firstVcn, EndVcn(), pairsSize, pairs);
  pairs.push_back(0);
  return {std::move(pairs), endVcn};
}

uint64_t RunList::EncodeRuns(uint64_t firstVcn, uint64_t endVcn, size_t sizeLimit,
                             Bytes& pairs) const {
  uint64_t vcn = firstVcn;
  uint64_t previousLcn = 0;
  for (auto run = FindRunAt(vcn); vcn < endVcn; ++run) {
    if (run == runs_.end())
      ThrowCorrupted();
    // The range may start inside a run, of which just the rest is then encoded.
    const uint64_t skipped = vcn - run->vcn;
    const uint64_t length = std::min(run->length - skipped, endVcn - vcn);
    std::optional<int64_t> delta;
    if (!run->IsHole()) {
      delta = static_cast<int64_t>(run->lcn + skipped - previousLcn);
      previousLcn = run->lcn + skipped;
    }
    const MappingPair pair = MakeMappingPair(length, delta);
    if (!IsWithinLimits(pair))
      throw MakeError(FileError::NotSupported);
    // Equality stops too, which leaves a byte for the terminating zero. With a limit of 8 and
    // pairs of 4 bytes, one pair fits and the result has 5 bytes.
    if (pairs.size() + pair.EncodedSize() >= sizeLimit)
      break;
    AppendMappingPair(pair, pairs);
    vcn += length;
  }
  return vcn;
}

void RunList::Append(const Extent& clusters) {
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // Clusters that continue the last run lengthen it, which saves a mapping pair: 4 clusters at
    // LCN 100 and 2 at 104 become one run of 6.
    if (!last.IsHole() && last.lcn + last.length == clusters.first) {
      last.length += clusters.count;
      return;
    }
  }
  runs_.push_back({.lcn = clusters.first, .vcn = EndVcn(), .length = clusters.count});
}

// Cuts from the end backward and returns the clusters released, without freeing them. With 10
// clusters at LCN 100 and 20 at 500, a split at VCN 15 leaves 5 in the second run and releases 15
// from LCN 505 on. Holes release nothing.
std::vector<Extent> RunList::Split(uint64_t vcn) {
  std::vector<Extent> released;
  while (EndVcn() > vcn) {
    Run& last = runs_.back();
    const uint64_t kept = vcn > last.vcn ? vcn - last.vcn : 0;
    if (!last.IsHole())
      released.push_back({last.lcn + kept, last.length - kept});
    last.length = kept;
    if (kept == 0)
      runs_.pop_back();
  }
  return released;
}

std::vector<Run>::const_iterator RunList::FindRunAt(uint64_t vcn) const {
  // Finds the first run that ends past the VCN, or the end of the list when the VCN lies beyond
  // all runs.
  return std::partition_point(runs_.begin(), runs_.end(),
                              [vcn](const Run& each) { return each.EndVcn() <= vcn; });
}

Run RunList::FindRun(uint64_t vcn) const {
  const auto run = FindRunAt(vcn);
  if (run == runs_.end())
    ThrowCorrupted();
  const uint64_t skipped = vcn - run->vcn;
  // Returns the rest of the run from the VCN on, so the length counts from there and not from the
  // run's start.
  return {run->IsHole() ? kHoleLcn : run->lcn + skipped, vcn, run->length - skipped};
}

}  // namespace ntfs
