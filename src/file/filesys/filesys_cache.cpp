#include "file/filesys/filesys_cache.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/threads.h"
#include "file/filesys/capture_error.h"

using FileSystemCache = FileSystemDriver::FileSystemCache;

std::shared_ptr<FileSystemCache> FileSystemCache::Join(uint32_t id) {
  static Common::Mutex registryLock;
  static std::map<uint32_t, std::weak_ptr<FileSystemCache>> registry;

  const std::lock_guard lock(registryLock);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<FileSystemCache> cache = registry[id].lock();
  if (!cache) {
    cache = std::make_shared<FileSystemCache>();
    registry[id] = cache;
  }
  return cache;
}

void FileSystemCache::Admit(BufferHeader& header) {
  const std::lock_guard lock(lock_);
  const bool wasWithinLimit = total_ <= kLimit;
  total_ += header.Cost();
  if (wasWithinLimit && total_ > kLimit) {
    Evict(header.driver);
  }
}

void FileSystemCache::Retire(BufferHeader& header) noexcept {
  std::unique_lock lock(lock_);
  if (total_ > kLimit && header.dirty) {
    // A failure leaves the buffer dirty, and so for the next Flush to report.
    lock.unlock();
    (void)CaptureError([&] { header.driver.FlushBuffers(); });
    lock.lock();
  }
  if (header.unread || (total_ > kLimit && !header.dirty)) {
    const std::lock_guard bufferLock(header.driver.bufferLock_);
    Forget(header);
  } else {
    byLastRelease_.MakeNewest(header);
    header.uses = 0;
  }
}

void FileSystemCache::Discard(FileSystemDriver& driver, uint64_t first, uint64_t last) {
  const std::lock_guard lock(lock_);
  const std::lock_guard bufferLock(driver.bufferLock_);
  auto next = driver.buffers_.lower_bound(first);
  while (next != driver.buffers_.end() && next->first <= last) {
    BufferHeader& header = *(next++)->second;
    if (header.uses == 0) {
      Forget(header);
    }
  }
}

// Never waits for another driver: that one may be waiting for this cache.
void FileSystemCache::Evict(const FileSystemDriver& caller) {
  std::vector<const FileSystemDriver*> writtenBack;
  BufferHeader* next = byLastRelease_.Oldest();
  while (next != nullptr && total_ > kLimit) {
    BufferHeader& header = *next;
    FileSystemDriver& owner = header.driver;
    next = byLastRelease_.NewerThan(header);

    const std::unique_lock bufferLock(owner.bufferLock_, std::try_to_lock);
    if (!bufferLock || owner.writingBack_) {
      continue;
    }
    if (header.uses != 0) {
      header.Unlink();
    } else if (!header.dirty) {
      Forget(header);
    } else if (std::ranges::find(writtenBack, &owner) == writtenBack.end()) {
      writtenBack.push_back(&owner);
      WriteBackForEviction(owner, &owner == &caller);
      next = byLastRelease_.Oldest();  // The write may have gone through this cache.
    }
  }
}

// Another driver's buffers and volume may be touched only while no thread works in that driver. One
// that has no references is being constructed or destroyed, which happens without its lock.
void FileSystemCache::WriteBackForEviction(FileSystemDriver& owner, bool isCaller) {
  const std::unique_lock objectLock(owner.objectLock_, std::try_to_lock);
  if (isCaller || (objectLock && owner.References() != 0)) {
    (void)CaptureError([&] { owner.FlushBuffers(); });
  }
}

// The caller holds this cache's lock and the owner's buffer lock.
void FileSystemCache::Forget(BufferHeader& header) {
  total_ -= header.Cost();
  header.driver.buffers_.erase(uint64_t{header.firstSector});
}
