/*
 * Turns the mapping pairs of an attribute into runs, keeps runs in memory for lookup by VCN or
 * LCN, and encodes them again under a size limit. Decoding carries the next VCN and the last LCN
 * from pair to pair, since a pair holds only a length and a distance. A StoredRunlist is filled in
 * VCN order, then sorted once before lookups by LCN. The builder holds its newest run back
 * unencoded, so that a following run can still lengthen it.
 */
#include "resizer/ntfs/runlist.h"

#include <algorithm>
#include <numeric>

namespace resizer::ntfs {
namespace {

const NonResidentHeader& HeaderWithRuns(const Attribute& attribute) {
  Ensure(!attribute.IsResident(), "only non-resident attribute has runlist");
  return attribute.NonResident();
}

// The subtraction wraps modulo 2^64 and the cast makes the distance signed, so a run may lie
// before the previous one: from 100 to 40 gives -60.
MappingPair PairOf(uint64_t lcn, uint64_t length, uint64_t previousLcn) {
  if (lcn == kHoleLcn)
    return MakeMappingPair(length, std::nullopt);
  return MakeMappingPair(length, static_cast<int64_t>(lcn - previousLcn));
}

}  // namespace

void ClaimRun(Bitmap& bitmap, const Run& run, uint32_t factor) {
  const uint64_t begin = run.lcn * factor;
  const uint64_t end = run.EndLcn() * factor;
  // The whole run is tested before a bit is set, so a refused run leaves the bitmap unchanged.
  Require(bitmap.FindSet(begin, end) == kNoBit, ThrowCorruptRunList);
  bitmap.SetRange(begin, end, true);
}

Runlist::Runlist(const Attribute& attribute, uint64_t clusterCount)
    : firstVcn_(HeaderWithRuns(attribute).firstVcn),
      pairs_(attribute.MappingPairs()),
      clusterCount_(clusterCount),
      lastVcn_(attribute.NonResident().lastVcn),
      nextVcn_(firstVcn_) {}

std::optional<Run> Runlist::GetRun() {
  if (pairs_.front() == 0)
    return std::nullopt;
  const std::optional<MappingPair> pair = DecodeMappingPair(pairs_);
  Require(pair && pair->length > 0, ThrowCorruptRunList);
  Run run{.vcn = nextVcn_, .length = static_cast<uint64_t>(pair->length)};
  Require(RangeFits(run.vcn, run.length, kMaxVcn), ThrowCorruptRunList);
  if (!pair->IsHole()) {
    // Old volumes write a hole as a distance that leads to cluster -1.
    lcn_ += static_cast<uint64_t>(pair->lcnDelta);
    run.lcn = lcn_;
    Require(run.IsSparse() || RangeFits(run.lcn, run.length, clusterCount_), ThrowCorruptRunList);
  }
  pairs_ = pairs_.subspan(pair->EncodedSize());
  nextVcn_ = run.EndVcn();
  return run;
}

std::optional<Run> CountingRunlist::GetRun() {
  const std::optional<Run> run = Runlist::GetRun();
  if (run && !run->IsSparse()) {
    const uint64_t begin = run->vcn - firstVcn_;
    const uint64_t end = begin + run->length;
    for (size_t i = 0; i < counts_.size(); ++i) {
      const uint64_t roundUp = (uint64_t{1} << i) - 1;
      // Blocks of 2^i clusters up to the run's end, less those already counted or lying wholly
      // before the run. With i = 2, a run from 0 up to 5 adds 2; one from 6 up to 9 adds 3 -
      // max(2, 1) = 1, as block 1 was counted before.
      counts_[i] += ((end + roundUp) >> i) - std::max((countedEnd_ + roundUp) >> i, begin >> i);
    }
    countedEnd_ = end;
  }
  return run;
}

uint64_t CountingRunlist::ReqBlocks(uint32_t sizeClass) const {
  Ensure(sizeClass < counts_.size(), "invalid index CountingRunlist::ReqBlocks");
  return counts_[sizeClass];
}

void CountingRunlist::AddTo(ClustersBySize& total) const {
  for (size_t i = 0; i < total.size(); ++i)
    total[i] += counts_[i];
}

void CountingRunlist::SubtractFrom(ClustersBySize& total) const {
  // Unsigned, so the total must already hold these counts or it wraps.
  for (size_t i = 0; i < total.size(); ++i)
    total[i] -= counts_[i];
}

void StoredRunlist::Add(uint64_t vcn, uint64_t lcn, uint64_t length) {
  Ensure(vcn == Clusters() && length != 0 && !byLcn_, "invalid call of StoredRunlist::Add");
  if (!runs_.empty() && runs_.back().EndLcn() == lcn) {
    runs_.back().length += length;
  } else {
    runs_.push_back({vcn, lcn, length});
  }
}

std::optional<Run> StoredRunlist::GetLCN(uint64_t vcn) const {
  if (vcn >= Clusters())
    return std::nullopt;
  // A predecessor exists because the first run starts at VCN 0 and vcn is below the end. With runs
  // {0, 100, 4} and {4, 50, 6}, VCN 6 gives {6, 52, 4}.
  const Run& run = *std::prev(std::ranges::upper_bound(runs_, vcn, {}, &Run::vcn));
  return Run{vcn, run.lcn + (vcn - run.vcn), run.EndVcn() - vcn};
}

void StoredRunlist::Sort() {
  Ensure(!byLcn_, "runlist is already sorting");
  std::vector<uint32_t>& order = byLcn_.emplace(runs_.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::sort(order, {}, [this](uint32_t i) { return runs_[i].lcn; });
}

std::optional<uint64_t> StoredRunlist::FindLCN(uint64_t lcn) const {
  Ensure(byLcn_.has_value(), "runlist is not sorting yet");
  const auto after =
      std::ranges::upper_bound(*byLcn_, lcn, {}, [this](uint32_t i) { return runs_[i].lcn; });
  if (after == byLcn_->begin())
    return std::nullopt;
  // Only the nearest run starting at or before lcn is tested, which suffices while runs do not
  // overlap.
  const Run& run = runs_[*std::prev(after)];
  if (lcn >= run.EndLcn())
    return std::nullopt;
  return run.vcn + (lcn - run.lcn);
}

void StoredRunlist::CopyToBitmap(Bitmap& bitmap, uint32_t factor) const {
  for (const Run& run : runs_)
    ClaimRun(bitmap, run, factor);
}

void RunlistBuilder::Add(uint64_t lcn, uint64_t length) {
  Ensure(length != 0, "attempt to add empty run");
  if (!Fits(lcn, length))
    throw FullCopyingRequired();
  if (Continues(lcn)) {
    pending_.length += length;
    return;
  }
  if (pending_.length != 0) {
    AppendMappingPair(PairOf(pending_.lcn, pending_.length, previousLcn_), encoded_);
  }
  // Must follow the encoding above, which needs the old reference, and precede the replacement of
  // pending_.
  previousLcn_ = LastLcn();
  pending_ = {.lcn = lcn, .length = length};
}

void RunlistBuilder::Add(const StoredRunlist& runs) {
  for (const Run& run : runs.Runs())
    Add(run.lcn, run.length);
}

bool RunlistBuilder::Fits(uint64_t lcn, uint64_t length) const {
  if (Continues(lcn)) {
    const MappingPair grown = PairOf(pending_.lcn, pending_.length + length, previousLcn_);
    // Strictly less leaves a byte for the terminator, which Size() in the other branch already
    // includes.
    return encoded_.size() + grown.EncodedSize() < maximumSize_;
  }
  return Size() + PairOf(lcn, length, LastLcn()).EncodedSize() <= maximumSize_;
}

size_t RunlistBuilder::Size() const {
  const size_t pendingSize =
      pending_.length == 0 ? 0 : PairOf(pending_.lcn, pending_.length, previousLcn_).EncodedSize();
  return encoded_.size() + pendingSize + 1;
}

Bytes RunlistBuilder::Encode() const {
  Bytes pairs = encoded_;
  if (pending_.length != 0) {
    AppendMappingPair(PairOf(pending_.lcn, pending_.length, previousLcn_), pairs);
  }
  pairs.push_back(0);
  return pairs;
}

bool RunlistBuilder::Continues(uint64_t lcn) const {
  return pending_.length != 0 && lcn == (pending_.IsSparse() ? kHoleLcn : pending_.EndLcn());
}

// What the distance of a further run is measured from.
uint64_t RunlistBuilder::LastLcn() const {
  // A hole does not move the reference. The initial pending_ is sparse too, so the first distance
  // is measured from 0.
  return pending_.IsSparse() ? previousLcn_ : pending_.lcn;
}

}  // namespace resizer::ntfs
