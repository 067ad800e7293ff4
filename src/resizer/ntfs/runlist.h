// Run lists: decoded from an attribute, kept in memory, and encoded again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/ntfs/mapping_pairs.h"
#include "resizer/library/bitmap.h"
#include "resizer/ntfs/attribute.h"

namespace resizer::ntfs {

// VCNs are stored as signed numbers.
inline constexpr uint64_t kMaxVcn = INT64_MAX;

struct Run {
  uint64_t vcn = 0;
  uint64_t lcn = kHoleLcn;
  uint64_t length = 0;

  bool IsSparse() const { return lcn == kHoleLcn; }
  uint64_t EndVcn() const { return vcn + length; }
  uint64_t EndLcn() const { return lcn + length; }
};

// Element i counts clusters that are 2^i times as large as the volume's own.
using ClustersBySize = std::array<uint64_t, 8>;

// Marks the clusters of an allocated run, with `factor` bits for each. Throws CorruptRunList when
// one of them is marked already.
void ClaimRun(Bitmap& bitmap, const Run& run, uint32_t factor = 1);

// Decodes the mapping pairs of one piece of a non-resident attribute.
class Runlist {
 public:
  Runlist(const Attribute& attribute, uint64_t clusterCount);

  // None at the end. Throws CorruptRunList for a malformed run or one that leaves the volume.
  std::optional<Run> GetRun();

  // Both describe the runs decoded so far.
  uint64_t NextVcn() const { return nextVcn_; }
  bool CoversPiece() const { return nextVcn_ == lastVcn_ + 1; }

 protected:
  uint64_t firstVcn_;

 private:
  ConstByteSpan pairs_;
  uint64_t clusterCount_;
  uint64_t lastVcn_;
  uint64_t nextVcn_;
  uint64_t lcn_ = 0;
};

// Also counts how many clusters of each larger size the allocated runs touch. Archives store these
// counts, so the arithmetic must not change: it takes the piece to begin on a boundary.
class CountingRunlist : public Runlist {
 public:
  using Runlist::Runlist;

  std::optional<Run> GetRun();
  uint64_t ReqBlocks(uint32_t sizeClass) const;
  void AddTo(ClustersBySize& total) const;
  void SubtractFrom(ClustersBySize& total) const;

 private:
  uint64_t countedEnd_ = 0;
  ClustersBySize counts_{};
};

// The runs of a stream without holes, from VCN 0 on.
class StoredRunlist {
 public:
  // `vcn` must be the list's end. A run that continues the last one is merged with it.
  void Add(uint64_t vcn, uint64_t lcn, uint64_t length);
  void Append(uint64_t lcn, uint64_t length) { Add(Clusters(), lcn, length); }

  std::span<const Run> Runs() const { return runs_; }
  uint64_t Clusters() const { return runs_.empty() ? 0 : runs_.back().EndVcn(); }
  // The rest of the run that holds `vcn`; none beyond the end.
  std::optional<Run> GetLCN(uint64_t vcn) const;

  // Prepares FindLCN. Nothing can be added afterwards.
  void Sort();
  // The VCN that is stored in that cluster.
  std::optional<uint64_t> FindLCN(uint64_t lcn) const;

  // ClaimRun for every run.
  void CopyToBitmap(Bitmap& bitmap, uint32_t factor = 1) const;

 private:
  std::vector<Run> runs_;
  std::optional<std::vector<uint32_t>> byLcn_;
};

// Encodes mapping pairs, joining runs that continue each other.
class RunlistBuilder {
 public:
  static constexpr size_t kUnlimited = SIZE_MAX;

  explicit RunlistBuilder(size_t maximumSize = kUnlimited) : maximumSize_(maximumSize) {}

  void Reset() { *this = RunlistBuilder(maximumSize_); }
  // kHoleLcn adds a hole. Throws FullCopyingRequired, and adds nothing, unless the run Fits.
  void Add(uint64_t lcn, uint64_t length);
  void Add(const StoredRunlist& runs);
  bool Fits(uint64_t lcn, uint64_t length) const;

  // Both include the terminator.
  size_t Size() const;
  Bytes Encode() const;

 private:
  bool Continues(uint64_t lcn) const;
  uint64_t LastLcn() const;

  size_t maximumSize_;
  Bytes encoded_;
  Run pending_;
  uint64_t previousLcn_ = 0;  // Of the last allocated run in encoded_.
};

}  // namespace resizer::ntfs
