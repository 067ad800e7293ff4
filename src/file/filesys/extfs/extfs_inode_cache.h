#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// Owns the inodes that are in use, and some that were recently. A dirty one leaves only after it
// was written back.
class ExtfsInodeCache {
 public:
  explicit ExtfsInodeCache(ExtfsDriver& driver) : driver_(driver) {}

  Ref<ExtfsInode> Open(uint32_t index);
  // An index that is cached already is FileError::Corrupted.
  Ref<ExtfsInode> Create(uint32_t index, const NewInode& wanted, uint32_t parentFlags);

  // Writes every dirty inode back, and throws the first failure afterwards.
  void Flush();

  // An inode has lost its last Ref.
  void OnReleased(ExtfsInode& inode) noexcept;

 private:
  void MakeRoom();
  void Evict(ExtfsInode& inode);
  Ref<ExtfsInode> Use(ExtfsInode& inode);

  ExtfsDriver& driver_;
  LRUListHead<ExtfsInode> byAge_;
  std::map<uint32_t, std::unique_ptr<ExtfsInode>> inodes_;
};

}  // namespace extfs
