#include "resizer/generic/copy_plan.h"

#include <algorithm>

namespace resizer {
namespace {

class WriteThread : public JobQueue::Thread {
 public:
  explicit WriteThread(const WriteRing::WriteSlot& write) : write_(write) {}

  void Process(JobQueue::Job& job) override { write_(static_cast<WriteRing::Slot&>(job)); }
  // The slots belong to the ring.
  void FreeJob(JobQueue::Job*) override {}

 private:
  const WriteRing::WriteSlot& write_;
};

}  // namespace

AlignedBuffer MakeCopyBuffer(const FSProcessor& destination, const FSProcessor& source,
                             uint64_t bytes) {
  return AlignedBuffer(bytes, std::max(destination.SectorSize(), source.SectorSize()));
}

bool IsSamePlace(const FSProcessor& destination, const FSProcessor& source) {
  return destination.Drive() == source.Drive() && destination.StartSector() == source.StartSector();
}

bool MustCopyBackwards(const FSProcessor& destination, const FSProcessor& source,
                       uint64_t sectors) {
  return destination.Drive() == source.Drive() &&
         destination.StartSector() > source.StartSector() &&
         destination.StartSector() - source.StartSector() < sectors;
}

WriteRing::WriteRing(const FSProcessor& destination, const FSProcessor& source, uint64_t units,
                     uint64_t unitBytes, WriteSlot write)
    : write_(std::move(write)), buffer_(MakeCopyBuffer(destination, source, units * unitBytes)) {
  const uint32_t slotCount = destination.Drive() == source.Drive() ? 1 : kSlots;
  uint64_t offset = 0;
  for (uint32_t index = 0; index < slotCount; ++index) {
    Slot& slot = slots_[index];
    slot.offset = offset;
    slot.capacity = (units - offset) / (slotCount - index);
    slot.data = buffer_.Span().subspan(offset * unitBytes, slot.capacity * unitBytes);
    offset += slot.capacity;
  }
  if (slotCount > 1) {
    queue_ = std::make_unique<StandaloneJobQueue>(std::make_unique<WriteThread>(write_), kSlots);
  }
}

const WriteRing::Slot& WriteRing::Acquire() {
  if (queue_) {
    queue_->Wait(1);
  }
  return slots_[next_];
}

void WriteRing::Submit(uint64_t first, uint64_t count) {
  Slot& slot = slots_[next_];
  slot.first = first;
  slot.count = count;
  if (queue_) {
    queue_->NewJob(&slot);
    next_ = (next_ + 1) % kSlots;
  } else {
    write_(slot);
  }
}

void WriteRing::Finish() {
  if (queue_) {
    queue_->WaitForAll();
  }
}

uint64_t BlockCopyPlan::BlocksThatFit(uint64_t blockBytes, uint32_t listEntriesPerBlock) {
  return std::max<uint64_t>(
      kCopyBufferBytes / (blockBytes + listEntriesPerBlock * sizeof(uint64_t)), 4);
}

BlockCopyPlan::BlockCopyPlan(FSProcessor& destination, const FSProcessor& source, uint64_t blocks,
                             uint32_t listEntriesPerBlock)
    : listEntriesPerBlock_(listEntriesPerBlock),
      list_(blocks * listEntriesPerBlock),
      ring_(destination, source, blocks, destination.BlockBytes(),
            [this, &destination](const WriteRing::Slot& slot) {
              destination.WriteBlocks(ListOf(slot).first(slot.count), slot.data.data());
            }) {}

BlockCopyPlan::Batch BlockCopyPlan::Acquire() {
  const WriteRing::Slot& slot = ring_.Acquire();
  return {slot.data, ListOf(slot), slot.capacity};
}

std::span<uint64_t> BlockCopyPlan::ListOf(const WriteRing::Slot& slot) {
  return std::span(list_).subspan(slot.offset * listEntriesPerBlock_,
                                  slot.capacity * listEntriesPerBlock_);
}

}  // namespace resizer
