#include "file/sparse/sparse.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "file/control.h"

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

int64_t RoundDown(int64_t value, int64_t unit) {
  return value - value % unit;
}

// Rounds up, but not beyond `limit`.
int64_t RoundUpTo(int64_t value, int64_t unit, int64_t limit) {
  const int64_t missing = (unit - value % unit) % unit;
  return value >= limit || missing >= limit - value ? limit : value + missing;
}

size_t CountBlocks(int64_t size, int64_t block) {
  return size / block + (size % block != 0);
}

void CheckParameters(rio_file& file, int64_t fileSize, int64_t alignment) {
  if (fileSize < 0 || alignment < 0) {
    throw MakeError(FileError::InvalidUsage);
  }
  if (file.HasError()) {
    throw MakeError(FileError::Read, file.TakeError());
  }
}

void CheckConsistency(const AllocationInfoRequest& answer, int64_t start) {
  if (answer.position < start || answer.allocationUnit < 1 ||
      answer.block < answer.allocationUnit || answer.block % answer.allocationUnit != 0 ||
      answer.allocated.size() != CountBlocks(answer.position - start, answer.block)) {
    throw MakeError(FileError::Read);
  }
}

void SparseBlock(rio_file& file, int64_t begin, int64_t end) {
  SparseDataRequest request;
  request.offset = begin;
  request.length = end - begin;
  file.IOCTL(request);
  if (file.HasError()) {
    throw MakeError(FileError::Write, file.TakeError());
  }
}

}  // namespace

SparseByAllocInfo::SparseByAllocInfo(rio_file& file, int64_t fileSize, int64_t alignment,
                                     int64_t threshold, int64_t minimumRegion)
    : file_(&file),
      fileSize_(fileSize),
      alignment_(alignment),
      threshold_(std::min<int64_t>(threshold, 100)),
      minimumRegion_(std::max<int64_t>(minimumRegion, 1)) {
  CheckParameters(file, fileSize, alignment);
  if (fileSize_ < minimumRegion_) {
    return;
  }
  ranges_.emplace(0, fileSize_);
  auto window = RequestAllocation(0);
  hasAllocationInfo_ = window.has_value();
  if (window) {
    firstWindow_ = std::move(*window);
    RemoveUnallocatedBlocks(firstWindow_);
  }
}

bool SparseByAllocInfo::Exclude(int64_t begin, int64_t end) {
  if (begin < 0 || begin > end) {
    throw MakeError(FileError::InvalidUsage);
  }
  if (begin < end) {
    if (alignment_ > 1) {
      begin = std::max<int64_t>(RoundDown(begin, alignment_) - alignment_, 0);
      end = RoundUpTo(end, alignment_, fileSize_);
    }
    Remove(RoundDown(begin, allocationUnit_), RoundUpTo(end, allocationUnit_, fileSize_));
    settled_ = false;
  }
  return !ranges_.empty();
}

int64_t SparseByAllocInfo::GetSize(int64_t from, int64_t to) {
  if (from >= to) {
    return 0;
  }
  Settle();
  return CountBytes(from, to);
}

void SparseByAllocInfo::RemoveContained(SparseByAllocInfo& other) {
  if (GetSize(0, kNoLimit) == 0 || other.GetSize(0, kNoLimit) == 0) {
    return;
  }
  std::erase_if(ranges_, [&](const auto& range) {
    const auto outer = other.FirstEndingAfter(range.first);
    return outer != other.ranges_.end() && outer->first <= range.first &&
           outer->second >= range.second;
  });
  settled_ = false;
}

bool SparseByAllocInfo::IsWorthSparsing(SparseByAllocInfo* previous) {
  const int64_t units = GetSize(0, kNoLimit) / allocationUnit_;
  if (units == 0) {
    return false;
  }
  if (previous == nullptr && hasAllocationInfo_) {
    return true;
  }
  const int64_t freed = previous != nullptr ? previous->GetSize(0, fileSize_) / allocationUnit_ : 0;
  return units - freed >= ThresholdOf(fileSize_ / allocationUnit_);
}

void SparseByAllocInfo::Sparse() {
  Settle();
  for (const auto& [begin, end] : ranges_) {
    SparseBlock(*file_, begin, end);
  }
}

// Nothing if the file does not know the request, which only the first one may find out.
std::optional<SparseByAllocInfo::Window> SparseByAllocInfo::RequestAllocation(int64_t start) {
  const bool first = block_ == 0;
  AllocationInfoRequest answer;
  answer.position = start;
  file_->IOCTL(answer);
  if (const Common::Error error = file_->TakeError()) {
    if (first && error.FindCode(FileError::NotSupported)) {
      return std::nullopt;
    }
    throw MakeError(FileError::Read, error);
  }
  CheckConsistency(answer, start);
  if (!first && (answer.allocationUnit != allocationUnit_ || answer.block != block_)) {
    throw MakeError(FileError::Read);
  }
  allocationUnit_ = answer.allocationUnit;
  block_ = answer.block;

  Window window{start, std::min(answer.position, fileSize_), std::move(answer.allocated)};
  if (fileSize_ - window.end >= block_) {
    window.end = RoundUpTo(window.end, block_, fileSize_);
  }
  window.allocated.resize(CountBlocks(window.end - start, block_));
  // A last block that was cut or extended is no longer the one that was measured: count it as full.
  const int64_t lastLength = (window.end - start - 1) % block_ + 1;
  if (window.end > answer.position || (window.end < answer.position && lastLength < block_)) {
    window.allocated.back() = lastLength;
  }
  return window;
}

void SparseByAllocInfo::RemoveUnallocatedBlocks(const Window& window) {
  int64_t begin = window.begin;
  for (const uint64_t allocated : window.allocated) {
    const int64_t end = begin + std::min(block_, window.end - begin);
    if (allocated == 0) {
      Remove(begin, end);
    }
    begin = end;
  }
}

// Keeps the blocks that the ranges cover only in part and that might yield too little.
void SparseByAllocInfo::RemovePoorBlocks(const Window& window) {
  for (int64_t cursor = window.begin; cursor < window.end;) {
    const auto range = FirstEndingAfter(cursor);
    if (range == ranges_.end() || range->first >= window.end) {
      return;
    }
    const int64_t begin = RoundDown(std::max(cursor, range->first), block_);
    const int64_t length = std::min(block_, window.end - begin);
    const int64_t end = begin + length;
    if (range->first <= begin && range->second >= end) {
      cursor = std::max(end, RoundDown(range->second, block_));
      continue;
    }
    const int64_t kept = length - CountBytes(begin, end);
    const auto allocated = static_cast<int64_t>(
        std::min<uint64_t>(window.allocated[(begin - window.begin) / block_], length));
    if (kept > 0 && allocated - kept < ThresholdOf(length)) {
      Remove(begin, end);
    }
    cursor = end;
  }
}

// Applies the allocation information, window by window, for as far as the file gives any.
void SparseByAllocInfo::Settle() {
  if (settled_ || block_ == 0) {
    return;
  }
  RemovePoorBlocks(firstWindow_);
  for (int64_t covered = firstWindow_.end; covered % block_ == 0;) {
    const auto range = FirstEndingAfter(covered);
    if (range == ranges_.end()) {
      break;
    }
    const Window window = *RequestAllocation(RoundDown(std::max(covered, range->first), block_));
    if (window.end == window.begin) {
      break;
    }
    RemoveUnallocatedBlocks(window);
    RemovePoorBlocks(window);
    covered = window.end;
  }
  settled_ = true;
}

void SparseByAllocInfo::Remove(int64_t begin, int64_t end) {
  if (begin >= end) {
    return;
  }
  auto range = FirstEndingAfter(begin);
  while (range != ranges_.end() && range->first < end) {
    const auto [rangeBegin, rangeEnd] = *range;
    range = ranges_.erase(range);
    if (begin - rangeBegin >= minimumRegion_) {
      ranges_.emplace_hint(range, rangeBegin, begin);
    }
    if (rangeEnd - end >= minimumRegion_) {
      ranges_.emplace_hint(range, end, rangeEnd);
    }
  }
}

int64_t SparseByAllocInfo::CountBytes(int64_t from, int64_t to) const {
  int64_t total = 0;
  for (auto range = FirstEndingAfter(from); range != ranges_.end() && range->first < to; ++range) {
    total += std::min(range->second, to) - std::max(range->first, from);
  }
  return total;
}

std::map<int64_t, int64_t>::const_iterator SparseByAllocInfo::FirstEndingAfter(
    int64_t position) const {
  const auto next = ranges_.upper_bound(position);
  return next != ranges_.begin() && std::prev(next)->second > position ? std::prev(next) : next;
}

int64_t SparseByAllocInfo::ThresholdOf(int64_t amount) const {
  return amount / 100 * threshold_ + amount % 100 * threshold_ / 100;
}
