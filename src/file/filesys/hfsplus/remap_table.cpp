/*
 * Keeps sector runs sorted and free of overlaps. An insertion cuts the runs that cross either of
 * its ends, then drops the whole entries in between. A lookup therefore needs only the last entry
 * at or before a sector and the one after it.
 */
#include "file/filesys/hfsplus/remap_table.h"

#include <algorithm>
#include <iterator>

namespace hfsplus {

void HFSPlusReplayItemsMap::Insert(const HFSPlusReplayItem& item) {
  if (item.count == 0) {
    return;
  }
  const uint64_t end = item.target + item.count;
  SplitAt(item.target);
  SplitAt(end);
  items_.erase(items_.lower_bound(item.target), items_.lower_bound(end));
  items_.emplace(item.target, item);
}

void HFSPlusReplayItemsMap::SplitAt(uint64_t sector) {
  const auto after = items_.lower_bound(sector);
  if (after == items_.begin()) {
    return;
  }
  HFSPlusReplayItem& item = std::prev(after)->second;
  const uint64_t kept = sector - item.target;
  // A run of 10 sectors at 100, cut at 104, keeps 4 and leaves 6 to a new entry whose source is 4
  // further on.
  if (kept < item.count) {
    items_.emplace(sector, HFSPlusReplayItem{sector, item.source + kept, item.count - kept});
    item.count = kept;
  }
}

HFSPlusReplayItem HFSPlusReplayItemsMap::RemapLookup(uint64_t first, uint64_t count) const {
  const auto after = items_.upper_bound(first);
  if (after != items_.begin()) {
    const HFSPlusReplayItem& item = std::prev(after)->second;
    if (const uint64_t skipped = first - item.target; skipped < item.count) {
      return {first, item.source + skipped, std::min(count, item.count - skipped)};
    }
  }
  return {first, first, after == items_.end() ? count : std::min(count, after->first - first)};
}

}  // namespace hfsplus
