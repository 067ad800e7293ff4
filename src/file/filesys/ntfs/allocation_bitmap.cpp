/*
 * Searches, marks and counts the units of an NTFS bitmap, reading it in windows of at most 2048
 * bytes. The search position and the free count are kept between calls, and both are dropped when
 * the store's generation has changed. The cluster allocator collects several runs and reports them
 * to the store. The file record allocator holds back one spare unit that stays clear in the bitmap
 * until it is taken.
 */
#include "file/filesys/ntfs/allocation_bitmap.h"

#include <algorithm>
#include <utility>

#include "file/filesys/ntfs/volume.h"
#include "resizer/library/bit_range.h"

namespace ntfs {
namespace {

constexpr uint64_t kWindowBits = 2048 * 8;
constexpr uint64_t kGrowthBytes = 8;

}  // namespace

uint64_t Bitmap::BitCount() const {
  // No volume holds a bitmap larger than itself, or more units than sectors.
  const uint64_t limit = std::min(bitLimit_, attribute_.GetVolume().GetGeometry().totalSectors);
  // The size is capped before it is multiplied, which keeps the product small. A bitmap of 1000
  // bytes under a limit of 7990 units gives 7990, so the 10 padding bits do not count.
  return std::min(std::min(attribute_.Size(), limit) * 8, limit);
}

Bitmap::Window Bitmap::ReadWindow(uint64_t begin, uint64_t end) const {
  Window window{.firstBit = AlignDown(begin, 8), .begin = begin % 8};
  // Windows end at multiples of kWindowBits. For bits 16380 to 20000, firstBit is 16376, begin is
  // 4 and end is 8, so one byte is read and the caller goes on at 16384.
  window.end = std::min(end, AlignDown(begin, kWindowBits) + kWindowBits) - window.firstBit;
  window.bytes.resize(DivideRoundingUp(window.end, 8));
  attribute_.ReadExactly(window.firstBit / 8, window.bytes);
  return window;
}

void Bitmap::ForgetAfterRollback() {
  const uint64_t generation = attribute_.GetVolume().Store().Generation();
  if (std::exchange(generation_, generation) == generation)
    return;
  cursor_ = 0;
  freeCount_.reset();
}

std::optional<Extent> Bitmap::FindFree(uint64_t count) {
  ForgetAfterRollback();
  const uint64_t bitCount = BitCount();
  while (cursor_ < bitCount) {
    const Window window = ReadWindow(cursor_, bitCount);
    uint64_t first = resizer::FindNthClearBit(window.bytes, window.begin, window.end);
    while (first < window.end && IsReserved(window.firstBit + first)) {
      first = resizer::FindNthClearBit(window.bytes, first + 1, window.end);
    }
    // The cursor stops on the free unit, not behind it, so the same run is found again until it is
    // marked. When the window has none, the cursor moves to the next window.
    cursor_ = window.firstBit + first;
    if (first < window.end) {
      // The run can be shorter than asked for, since it ends at the next used unit or with the
      // window. Taking the minimum first keeps a huge count from overflowing the sum.
      const uint64_t limit = first + std::min(count, window.end - first);
      const uint64_t end = std::min(limit, resizer::FindNthSetBit(window.bytes, first, limit));
      return Extent{cursor_, end - first};
    }
  }
  return std::nullopt;
}

uint64_t Bitmap::FindFreeOrGrow() {
  std::optional<Extent> found = FindFree(1);
  if (!found) {
    // Adds 64 clear bits. BitCount may still be capped by its limit, in which case the second
    // search fails too.
    attribute_.WriteZeros(attribute_.Size(), kGrowthBytes);
    freeCount_.reset();
    found = FindFree(1);
  }
  if (!found)
    throw MakeError(FileError::DiskFull);
  return found->first;
}

bool Bitmap::IsFree(uint64_t unit) {
  return unit < BitCount() && !resizer::TestBit(ReadWindow(unit, unit + 1).bytes, unit % 8);
}

void Bitmap::Mark(const Extent& units, bool inUse) {
  ForgetAfterRollback();
  if (!RangeFits(units.first, units.count, BitCount()))
    ThrowCorrupted();
  for (uint64_t bit = units.first; bit < units.End();) {
    Window window = ReadWindow(bit, units.End());
    // Must be counted before the bits change. Marking 10 units of which 3 were in use adds 3 - 10,
    // and unsigned wraparound makes that 7 fewer free; freeing the same units adds 3.
    const uint64_t wereSet = resizer::CountBits(window.bytes, window.begin, window.end);
    (inUse ? resizer::SetBitRange : resizer::ClearBitRange)(window.bytes, window.begin, window.end);
    attribute_.WriteExactly(window.firstBit / 8, window.bytes);
    if (freeCount_)
      *freeCount_ += wereSet - (inUse ? window.end - window.begin : 0);
    bit = window.firstBit + window.end;
  }
}

uint64_t Bitmap::Allocate() {
  const uint64_t unit = FindFreeOrGrow();
  Mark({unit, 1}, true);
  return unit;
}

void Bitmap::Free(const Extent& units) {
  // Mark comes first: it throws for a range outside the bitmap before the release is reported, and
  // it may reset the cursor that is lowered below.
  Mark(units, false);
  Freed(units);
  cursor_ = std::min(cursor_, units.first);
}

void Bitmap::FreeExtents(const std::vector<Extent>& extents) {
  for (const Extent& extent : extents)
    Free(extent);
}

uint64_t Bitmap::CountFree() {
  ForgetAfterRollback();
  if (!freeCount_) {
    const uint64_t bitCount = BitCount();
    uint64_t used = 0;
    for (uint64_t bit = 0; bit < bitCount; bit += kWindowBits) {
      const Window window = ReadWindow(bit, bitCount);
      used += resizer::CountBits(window.bytes, window.begin, window.end);
    }
    freeCount_ = bitCount - used;
  }
  return *freeCount_;
}

std::vector<Extent> ClusterAllocator::Allocate(uint64_t count) {
  std::vector<Extent> extents;
  while (count > 0) {
    const std::optional<Extent> extent = FindFree(count);
    // Running out of space is no error here: the caller gets the runs found so far, which may hold
    // fewer clusters than it asked for.
    if (!extent || extent->End() > kRunNumberLimit)
      break;
    Mark(*extent, true);
    GetVolume().Store().Allocated(extent->first, extent->count);
    extents.push_back(*extent);
    count -= extent->count;
  }
  return extents;
}

void ClusterAllocator::Freed(const Extent& clusters) {
  GetVolume().Store().Freed(clusters.first, clusters.count);
}

uint64_t FileRecordAllocator::ReserveBlock() {
  // A rollback may have taken the spare's bit out of the bitmap again.
  if (spare_ && !IsFree(*spare_))
    spare_.reset();
  // The spare is not marked as used, so repeated calls answer the same number until TakeReserved
  // hands it out.
  if (!spare_)
    spare_ = FindFreeOrGrow();
  return *spare_;
}

uint64_t FileRecordAllocator::TakeReserved(uint64_t limit) {
  uint64_t number = kMetafileRecordCount;
  if (spare_ && *spare_ < limit) {
    number = *std::exchange(spare_, std::nullopt);
  } else {
    // A spare at or above the limit is kept for later, and a free record below kFirstUserRecord is
    // sought instead. The bitmap is not grown for this.
    const uint64_t end = std::min(limit, kFirstUserRecord);
    while (number < end && !IsFree(number))
      ++number;
    if (number >= end)
      throw MakeError(FileError::DiskFull);
  }
  Mark({number, 1}, true);
  return number;
}

}  // namespace ntfs
