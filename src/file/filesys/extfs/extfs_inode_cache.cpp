/*
 * Keeps one shared object per inode index, so all users of an inode see the same state. Open and
 * Create make room, add the object if needed, and return a counted reference to it. Inodes without
 * references stay cached until room is needed, but one without links is evicted on its last
 * release. Eviction writes back first, so a failed write leaves the inode in the map.
 */
#include "file/filesys/extfs/extfs_inode_cache.h"

namespace extfs {

Ref<ExtfsInode> ExtfsInodeCache::Open(uint32_t index) {
  auto cached = inodes_.find(index);
  if (cached == inodes_.end()) {
    MakeRoom();
    cached = inodes_.emplace(index, std::make_unique<ExtfsInode>(driver_, index)).first;
  } else if (!cached->second->HasLinks()) {
    throw MakeError(FileError::Open);
  }
  return Use(*cached->second);
}

Ref<ExtfsInode> ExtfsInodeCache::Create(uint32_t index, const NewInode& wanted,
                                        uint32_t parentFlags) {
  RequireSound(!inodes_.contains(index));
  MakeRoom();
  auto inode = std::make_unique<ExtfsInode>(driver_, index, wanted, parentFlags);
  return Use(*inodes_.emplace(index, std::move(inode)).first->second);
}

void ExtfsInodeCache::Flush() {
  Common::Error firstFailure;
  for (const auto& cached : inodes_) {
    const Common::Error failure = CaptureError([&] { cached.second->WriteBack(); });
    firstFailure = firstFailure ? firstFailure : failure;
  }
  if (firstFailure) {
    throw firstFailure;
  }
}

void ExtfsInodeCache::OnReleased(ExtfsInode& inode) noexcept {
  if (!inode.HasLinks()) {
    // After a failure the inode stays, for Flush to try again and report.
    (void)CaptureError([&] { Evict(inode); });
  }
}

void ExtfsInodeCache::MakeRoom() {
  constexpr size_t kCapacity = 32;
  // The capacity is a soft limit: inodes in use are passed over, so the map may grow beyond it.
  for (ExtfsInode* next = byAge_.Oldest(); next != nullptr && inodes_.size() >= kCapacity;) {
    ExtfsInode& inode = *next;
    // Taken before Evict, which destroys `inode` and its place in the list.
    next = byAge_.NewerThan(inode);
    if (inode.References() == 0) {
      Evict(inode);
    }
  }
}

void ExtfsInodeCache::Evict(ExtfsInode& inode) {
  inode.WriteBack();
  inodes_.erase(inode.Index());
}

Ref<ExtfsInode> ExtfsInodeCache::Use(ExtfsInode& inode) {
  byAge_.MakeNewest(inode);
  return Ref<ExtfsInode>(inode);
}

}  // namespace extfs
