#pragma once

#include <memory>
#include <vector>

#include "resizer/backup/restore_queue.h"
#include "resizer/backup/sequential_stream.h"

namespace resizer {

// Keeps the chunks that lie beyond the end of a small restore target, still compressed and back to
// back, in the target's last sectors, until the file system has been moved out of them.
class ChunkStorage {
 public:
  // Takes the sectors of `partition` from `bound` on. Must outlive the queue.
  ChunkStorage(const WriteRequest& partition, uint64_t bound);

  bool Empty() const { return map_.entries.empty(); }
  void Add(uint64_t firstBlock, ConstByteSpan chunk, RestoreQueue& queue);
  // Posts the last write. Nothing can be added afterwards.
  void Finish(RestoreQueue& queue);

  // The stored chunks at their places in the partition, once the queue has written them.
  std::unique_ptr<SequentialImageStreamBase> OpenReader() const;

 private:
  void BeginRecord();

  // Treats a chunk's worth of sectors as one block, placed so that blocks are aligned on the drive.
  WriteRequest area_;
  ChunkMapInfo map_;  // Offsets count from the start of the area.
  uint64_t size_ = 0;
  std::unique_ptr<WriteRecord> staging_;
  size_t stagingFill_ = 0;
};

}  // namespace resizer
