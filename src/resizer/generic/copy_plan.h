#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "resizer/generic/fs_processor.h"
#include "resizer/library/job_queue.h"

namespace resizer {

// The memory that a copy works in.
inline constexpr uint64_t kCopyBufferBytes = 16 * kMiB;

// A buffer that both processors can transfer sectors with.
AlignedBuffer MakeCopyBuffer(const FSProcessor& destination, const FSProcessor& source,
                             uint64_t bytes);

// Whether both start at the same sector of one drive.
bool IsSamePlace(const FSProcessor& destination, const FSProcessor& source);

// Whether an ascending copy of the source's first `sectors` would overwrite some before reading
// them.
bool MustCopyBackwards(const FSProcessor& destination, const FSProcessor& source, uint64_t sectors);

// The buffer of a copy between two processors. Between different drives it is cut into four slots,
// and a worker writes one while the caller fills the next. On one drive, where the order of reads
// and writes matters, it is a single slot that is written at once.
class WriteRing {
 public:
  struct Slot : JobQueue::Job {
    ByteSpan data;          // Aligned to the sector sizes of both processors.
    uint64_t offset = 0;    // The units in earlier slots.
    uint64_t capacity = 0;  // In units.
    // As submitted.
    uint64_t first = 0;
    uint64_t count = 0;
  };
  using WriteSlot = std::function<void(const Slot&)>;

  // `units` is at least 4.
  WriteRing(const FSProcessor& destination, const FSProcessor& source, uint64_t units,
            uint64_t unitBytes, WriteSlot write);

  // The slot to fill, once its previous write has finished. All three throw a failed write.
  const Slot& Acquire();
  // Writes the acquired slot, now or later.
  void Submit(uint64_t first, uint64_t count);
  // Waits until everything submitted is written.
  void Finish();

 private:
  static constexpr uint32_t kSlots = 4;

  WriteSlot write_;
  AlignedBuffer buffer_;
  std::array<Slot, kSlots> slots_;
  uint32_t next_ = 0;
  std::unique_ptr<StandaloneJobQueue> queue_;  // Last, so that its worker stops first.
};

// A WriteRing whose slots go to listed blocks of the destination.
class BlockCopyPlan {
 public:
  struct Batch {
    ByteSpan data;             // Room for `capacity` blocks of the destination.
    std::span<uint64_t> list;  // `capacity` times the list entries per block.
    uint64_t capacity = 0;
  };

  // The blocks that fit the usual buffer together with their list entries; at least 4.
  static uint64_t BlocksThatFit(uint64_t blockBytes, uint32_t listEntriesPerBlock = 1);

  // Extra list entries are scratch space for the caller, such as the source blocks to read.
  BlockCopyPlan(FSProcessor& destination, const FSProcessor& source, uint64_t blocks,
                uint32_t listEntriesPerBlock = 1);

  Batch Acquire();
  // Writes the first `count` blocks of the acquired batch to its first `count` list entries.
  void Submit(uint64_t count) { ring_.Submit(0, count); }
  void Finish() { ring_.Finish(); }

 private:
  std::span<uint64_t> ListOf(const WriteRing::Slot& slot);

  const uint32_t listEntriesPerBlock_;
  std::vector<uint64_t> list_;
  WriteRing ring_;
};

}  // namespace resizer
