#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "formats/ntfs/mapping_pairs.h"

namespace ntfs {

// Run lengths and the distances between runs stay within this, so it also bounds the clusters
// that the driver allocates.
inline constexpr uint64_t kRunNumberLimit = uint64_t{1} << 32;

// Consecutive clusters, or consecutive bits of a bitmap.
struct Extent {
  uint64_t first = 0;
  uint64_t count = 0;

  uint64_t End() const { return first + count; }
};

// Maps clusters of an attribute (VCNs) to clusters of the volume (LCNs).
struct Run {
  uint64_t lcn = kHoleLcn;
  uint64_t vcn = 0;
  uint64_t length = 0;

  bool IsHole() const { return lcn == kHoleLcn; }
  uint64_t EndVcn() const { return vcn + length; }
  bool operator==(const Run&) const = default;
};

// The runs of a whole attribute, from VCN 0 without gaps. Each segment of the attribute stores a
// range of them as mapping pairs.
class RunList {
 public:
  // Adds the runs of the next segment. FileError::Corrupted unless they are well formed, end at
  // `endVcn` and lie within the volume's `clusterCount` clusters.
  void Decode(ConstByteSpan pairs, uint64_t endVcn, uint64_t clusterCount);

  // The mapping pairs, with their terminator, of the segment [firstVcn, endVcn).
  Bytes Encode(uint64_t firstVcn, uint64_t endVcn) const;

  // Where a segment that starts at `firstVcn` ends when its pairs may take `pairsSize` bytes.
  uint64_t FittingEndVcn(uint64_t firstVcn, size_t pairsSize) const;

  // The mapping pairs, with their terminator, of that segment, and where it ends.
  std::pair<Bytes, uint64_t> EncodeFitting(uint64_t firstVcn, size_t pairsSize) const;

  // Adds clusters at the end, lengthening the last run when they continue it.
  void Append(const Extent& clusters);

  // Removes everything from `vcn` on and returns the clusters that it mapped.
  std::vector<Extent> Split(uint64_t vcn);

  // What the run that holds `vcn` maps from there on. FileError::Corrupted past the end.
  Run FindRun(uint64_t vcn) const;

  uint64_t EndVcn() const { return runs_.empty() ? 0 : runs_.back().EndVcn(); }
  std::span<const Run> Runs() const { return runs_; }

 private:
  // The first run that ends after `vcn`, or the end.
  std::vector<Run>::const_iterator FindRunAt(uint64_t vcn) const;

  // Appends pairs while they fit in `sizeLimit` with a terminator; returns the VCN reached.
  uint64_t EncodeRuns(uint64_t firstVcn, uint64_t endVcn, size_t sizeLimit, Bytes& pairs) const;

  std::vector<Run> runs_;
};

}  // namespace ntfs
