// Decides which byte ranges of a file can go back to the file system, and gives them back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "file/file.h"

// Starts as the whole file; the user excludes what is still in use and frees the rest. If the file
// answers "ALCI", what is unallocated already does not count, and a block that would be freed only
// in part must yield `threshold` percent of its size. A copy is an independent set over the same
// file. All failures are thrown as Common::Error.
class SparseByAllocInfo {
 public:
  // `file` must outlive the set. No range shorter than `minimumRegion` is ever freed.
  SparseByAllocInfo(rio_file& file, int64_t fileSize, int64_t alignment, int64_t threshold,
                    int64_t minimumRegion);

  // Keeps [begin, end) from being freed, widened to the alignment, by one more alignment
  // downwards, and to the allocation unit. Returns whether any range remains.
  bool Exclude(int64_t begin, int64_t end);

  // The bytes inside [from, to) that would be freed.
  int64_t GetSize(int64_t from, int64_t to);

  // True also for a file below the minimum region, which is never asked.
  bool HasAllocationInfo() const { return hasAllocationInfo_; }

  // Drops every range that lies entirely inside one range of `other`.
  void RemoveContained(SparseByAllocInfo& other);

  // Whether what would be freed, less what `previous` (optional) freed before, reaches `threshold`
  // percent of the file. With allocation information and no `previous`, one unit is enough.
  bool IsWorthSparsing(SparseByAllocInfo* previous);

  // Sends "SDAT" for every range, in ascending order.
  void Sparse();

 private:
  // One answer to "ALCI".
  struct Window {
    int64_t begin = 0;
    int64_t end = 0;
    std::vector<uint64_t> allocated;
  };

  std::optional<Window> RequestAllocation(int64_t start);
  void RemoveUnallocatedBlocks(const Window& window);
  void RemovePoorBlocks(const Window& window);
  void Settle();
  void Remove(int64_t begin, int64_t end);
  int64_t CountBytes(int64_t from, int64_t to) const;
  std::map<int64_t, int64_t>::const_iterator FirstEndingAfter(int64_t position) const;
  int64_t ThresholdOf(int64_t amount) const;

  rio_file* file_;
  int64_t fileSize_;
  int64_t alignment_;
  int64_t threshold_;
  int64_t minimumRegion_;
  int64_t allocationUnit_ = 4096;
  int64_t block_ = 0;  // 0 until the file has answered.
  Window firstWindow_;
  std::map<int64_t, int64_t> ranges_;  // Begin to end; disjoint.
  bool settled_ = false;               // The threshold has been applied since the last change.
  bool hasAllocationInfo_ = true;
};
