#include "file/filesys/ntfs/cluster_store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/scope_exit.h"

namespace ntfs {

using Fill = FileSystemDriver::Fill;

ClusterStore::ClusterStore(FileSystemDriver& driver, const Geometry& geometry,
                           std::function<void()> beforeFirstChange)
    : driver_(driver), geometry_(geometry), beforeFirstChange_(std::move(beforeFirstChange)) {}

void ClusterStore::Read(uint64_t position, ByteSpan destination) {
  while (!destination.empty()) {
    const size_t offset = position % geometry_.clusterSize;
    const size_t count = std::min(destination.size(), geometry_.clusterSize - offset);
    CopyBytes(destination, GetCluster(position, Fill::Read).Data().subspan(offset, count));
    destination = destination.subspan(count);
    position += count;
  }
}

void ClusterStore::Write(uint64_t position, ConstByteSpan source, Tail tail) {
  PrepareFirstChange(position);
  const bool undoable = openTransactions_ > 0;
  while (!source.empty()) {
    const size_t offset = position % geometry_.clusterSize;
    const size_t count = std::min(source.size(), geometry_.clusterSize - offset);
    const bool replaced = offset == 0 && (count == geometry_.clusterSize || tail == Tail::Discard);
    const uint64_t cluster = position / geometry_.clusterSize;
    const bool fresh = undoable && Overlaps(fresh_, cluster, cluster + 1);
    const bool unread = fresh || (replaced && !undoable);
    const auto buffer = GetCluster(position, unread ? Fill::NoRead : Fill::Read);
    const ByteSpan target = buffer.Data().subspan(offset, count);
    if (undoable && !fresh && !IsSaved(buffer, offset, count))
      undoLog_.push_back({buffer, offset, Bytes(target.begin(), target.end())});
    CopyBytes(target, source.first(count));
    buffer.MarkDirty();
    source = source.subspan(count);
    position += count;
  }
}

// A rollback restores the older copy last, so a second copy of the same bytes within one
// transaction adds nothing. Records and index blocks are written many times in one change.
bool ClusterStore::IsSaved(const FileSystemDriver::Buffer& buffer, size_t offset,
                           size_t count) const {
  constexpr size_t kSearched = 16;
  const size_t searched = std::min(undoLog_.size() - transactionStarts_.back(), kSearched);
  return std::any_of(
      undoLog_.end() - static_cast<ptrdiff_t>(searched), undoLog_.end(), [&](const Undo& undo) {
        return undo.buffer.Data().data() == buffer.Data().data() && undo.offset <= offset &&
               offset + count <= undo.offset + undo.oldBytes.size();
      });
}

void ClusterStore::Allocated(uint64_t firstCluster, uint64_t count) {
  const uint64_t end = firstCluster + count;
  // Clusters that this transaction freed may still be needed by its rollback.
  if (openTransactions_ > 0 && count > 0 && !Overlaps(freed_, firstCluster, end))
    AddRange(fresh_, firstCluster, end);
}

void ClusterStore::Freed(uint64_t firstCluster, uint64_t count) {
  if (openTransactions_ > 0 && count > 0)
    AddRange(freed_, firstCluster, firstCluster + count);
}

// The ranges are kept apart and sorted, so only the last one that starts before `end` can reach
// into [first, end).
bool ClusterStore::Overlaps(const Ranges& ranges, uint64_t first, uint64_t end) {
  const auto after = ranges.lower_bound(end);
  return after != ranges.begin() && std::prev(after)->second > first;
}

void ClusterStore::AddRange(Ranges& ranges, uint64_t first, uint64_t end) {
  auto next = ranges.upper_bound(first);
  if (next != ranges.begin() && std::prev(next)->second >= first) {
    --next;
    first = next->first;
  }
  while (next != ranges.end() && next->first <= end) {
    end = std::max(end, next->second);
    next = ranges.erase(next);
  }
  ranges.emplace(first, end);
}

void ClusterStore::ReadNoCache(uint64_t position, ByteSpan destination) {
  driver_.ReadNoCache(destination, position / geometry_.sectorSize, geometry_.sectorsPerCluster, 0);
}

void ClusterStore::WriteNoCache(uint64_t position, ConstByteSpan source) {
  PrepareFirstChange(position);
  // What goes straight to the volume is not in the buffers, so no cluster may be taken unread.
  fresh_.clear();
  driver_.WriteNoCache(source, position / geometry_.sectorSize);
}

FileSystemDriver::Buffer ClusterStore::GetCluster(uint64_t position, Fill fill) {
  const uint64_t cluster = position / geometry_.clusterSize;
  if (cluster >= geometry_.clusterCount)
    ThrowCorrupted();
  return driver_.GetBuffer(cluster * geometry_.sectorsPerCluster, geometry_.sectorsPerCluster,
                           fill);
}

void ClusterStore::PrepareFirstChange(uint64_t position) {
  if (changed_)
    return;
  GetCluster(position, Fill::Read).PrepareToWrite();
  changed_ = true;
  const ScopeExit resume(
      [this, suspended = std::exchange(openTransactions_, 0)] { openTransactions_ = suspended; });
  beforeFirstChange_();
}

void ClusterStore::RollBack(size_t undoCount) noexcept {
  for (; undoLog_.size() > undoCount; undoLog_.pop_back()) {
    const Undo& undo = undoLog_.back();
    CopyBytes(undo.buffer.Data().subspan(undo.offset), undo.oldBytes);
    undo.buffer.MarkDirty();
  }
  ++generation_;
}

Transaction::Transaction(ClusterStore& store) : store_(store), undoCount_(store.undoLog_.size()) {
  ++store_.openTransactions_;
  store_.transactionStarts_.push_back(undoCount_);
}

Transaction::~Transaction() {
  if (!committed_)
    store_.RollBack(undoCount_);
  store_.transactionStarts_.pop_back();
  if (--store_.openTransactions_ == 0) {
    store_.undoLog_.resize(undoCount_);
    store_.fresh_.clear();
    store_.freed_.clear();
  }
}

}  // namespace ntfs
