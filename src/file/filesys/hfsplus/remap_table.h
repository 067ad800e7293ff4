#pragma once

#include <cstdint>
#include <map>

namespace hfsplus {

// Volume sectors whose newest content lies in the journal.
struct HFSPlusReplayItem {
  uint64_t target = 0;
  uint64_t source = 0;
  uint64_t count = 0;

  bool operator==(const HFSPlusReplayItem&) const = default;
};

// The remap table: where each sector is to be read while the journal has not been replayed.
class HFSPlusReplayItemsMap {
 public:
  // The item overrides earlier ones wherever they overlap.
  void Insert(const HFSPlusReplayItem& item);

  // The longest start of the `count` sectors from `first` that can be read in one piece. Sectors
  // that no item covers are their own source.
  HFSPlusReplayItem RemapLookup(uint64_t first, uint64_t count) const;

  // By first target sector. No two overlap.
  const std::map<uint64_t, HFSPlusReplayItem>& Items() const { return items_; }

 private:
  void SplitAt(uint64_t sector);

  std::map<uint64_t, HFSPlusReplayItem> items_;
};

}  // namespace hfsplus
