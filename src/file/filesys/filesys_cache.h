#pragma once

#include <cstdint>
#include <memory>

#include "common/threads.h"
#include "file/filesys/buffer.h"

// The memory budget that the drivers with one cache id share. The buffers belong to their drivers;
// the cache counts them and decides which go. The budget triggers eviction and is no hard limit:
// buffers in use stay, and so do dirty ones that cannot be written.
class FileSystemDriver::FileSystemCache {
 public:
  static constexpr uint64_t kLimit = 4 * kMiB;

  // The cache lives as long as a driver holds it.
  static std::shared_ptr<FileSystemCache> Join(uint32_t id);

  // Counts a new buffer, which is in use, and evicts others if it crosses the limit.
  void Admit(BufferHeader& header);

  // Takes back the last use of a buffer.
  void Retire(BufferHeader& header) noexcept;

  // Frees, without writing them, the driver's unused buffers that start from `first` to `last`.
  void Discard(FileSystemDriver& driver, uint64_t first, uint64_t last);

 private:
  void Evict(const FileSystemDriver& caller);
  static void WriteBackForEviction(FileSystemDriver& owner, bool isCaller);
  void Forget(BufferHeader& header);

  Common::RecursiveMutex lock_;
  uint64_t total_ = 0;
  LRUListHead<BufferHeader> byLastRelease_;  // Every unused buffer, and some that are in use again.
};
