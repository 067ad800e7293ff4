/*
 * Supplies what both ways of mapping blocks share: collecting ranges, caching tree blocks and
 * giving blocks back to the allocator. Ranges gathered in an ExtentCollection are checked for
 * overlaps as they are added, before FreeBlocks releases them. AllocatedBlock guards a new block,
 * which is freed again if its owner fails before keeping it.
 */
#include "file/filesys/extfs/extfs_location.h"

#include "file/filesys/extfs/extfs_super.h"

namespace extfs {

void ExtentCollection::Append(uint64_t first, uint64_t count) {
  const auto next = ranges_.upper_bound(first);
  RequireSound(count != 0 && (next == ranges_.end() || count <= next->first - first));
  total_ += count;
  if (next != ranges_.begin()) {
    auto& [start, length] = *std::prev(next);
    RequireSound(start + length <= first);
    // Merges only with the range before: after {100: 4}, Append(104, 2) gives {100: 6}, while
    // Append(96, 4) leaves two ranges.
    if (start + length == first) {
      length += count;
      return;
    }
  }
  ranges_.emplace_hint(next, first, count);
}

Buffer InodeIndirectsCache::GetIndirect(uint64_t block, uint32_t level) {
  RequireSound(level < levelCount_);
  if (level >= levels_.size()) {
    levels_.resize(level + 1);
  }
  if (levels_[level].block != block) {
    levels_[level] = {block, driver_->GetBlockBuffer(block)};
  }
  return levels_[level].buffer;
}

void InodeIndirectsCache::Invalidate(uint64_t first, uint64_t count) {
  for (Entry& entry : levels_) {
    // After the first test the subtraction cannot wrap, whereas first + count could.
    if (entry.block >= first && entry.block - first < count) {
      entry = {};
    }
  }
}

uint64_t InodeLocationProcessor::FreeBlocks(const ExtentCollection& blocks,
                                            InodeIndirectsCache& cache) const {
  for (const auto& [first, count] : blocks.Ranges()) {
    // Comes before the release, so that a freed block that is used again is not served from this
    // cache.
    cache.Invalidate(first, count);
    for (uint64_t block = first; block < first + count; ++block) {
      driver_.GetBlockAllocator().Free(block);
    }
  }
  return blocks.TotalLength();
}

InodeLocationProcessor::AllocatedBlock::AllocatedBlock(ExtfsDriver& driver)
    : driver_(driver), block_(driver.GetBlockAllocator().Allocate()) {}

InodeLocationProcessor::AllocatedBlock::~AllocatedBlock() {
  // A destructor must not throw, so a failure to free is dropped.
  if (!kept_) {
    (void)CaptureError([&] { driver_.GetBlockAllocator().Free(block_); });
  }
}

Buffer InodeLocationProcessor::AllocatedBlock::Zero() const {
  return driver_.ReplaceBlock(block_);
}

}  // namespace extfs
