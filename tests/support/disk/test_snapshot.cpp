/*
 * Passes transfers with a buffer on to the underlying disk and marks their sectors as read.
 * SetRequestBitmap draws a new set of offers and clears those marks, and GetPendingRequest returns
 * one offer at a time.
 */
#include "support/disk/test_snapshot.h"

#include <utility>

#include "support/data.h"

TestSnapshot::TestSnapshot(Fdisk::SimpleDisk& disk, uint32_t percentOffered, uint64_t seed)
    : SnapshotVolume(disk.GetBlockSize(), disk.GetLastSector(), disk.GetGeometry()),
      disk_(disk),
      percentOffered_(percentOffered),
      seed_(seed) {}

Common::Error TestSnapshot::IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                                 uint32_t count) {
  // Before the first bitmap read_ is empty, so nothing is marked.
  for (uint64_t i = firstSector; i < firstSector + count && i < read_.size(); ++i)
    read_[i] = true;
  return buffer == nullptr ? Common::Error() : disk_.IoOp(operation, firstSector, buffer, count);
}

Common::Error TestSnapshot::SetRequestBitmap(const RequestBitmap& bitmap) {
  TestRandom random(seed_);
  offers_.clear();
  read_.assign(GetSectorCount(), false);
  for (uint64_t bit = 0; bit < bitmap.bitCount && !bitmap.bits.empty(); ++bit) {
    if ((bitmap.bits[bit / 8] >> bit % 8 & 1) != 0 && random.Below(100) < percentOffered_) {
      offers_.push_back(bitmap.originSector + bit * bitmap.sectorsPerBit);
      // Swapping each new offer with a random one, possibly itself, shuffles the list as it grows.
      std::swap(offers_.back(), offers_[random.Below(offers_.size())]);
    }
  }
  return {};
}

Common::Error TestSnapshot::GetPendingRequest(PendingRequest& request) {
  // An unread offer stays at the back, so it is returned until IoOp covers its sector.
  while (!offers_.empty() && read_[offers_.back()])
    offers_.pop_back();
  request = offers_.empty() ? PendingRequest() : PendingRequest{this, offers_.back()};
  return {};
}

Common::Error TestSnapshot::GetOpenFiles(std::span<const uint64_t>& files) {
  files = openFiles;
  return {};
}
