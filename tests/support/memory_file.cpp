/*
 * Each handle has its own position and locks, but handles made by Reopen share one content and one
 * fault plan. A transfer passes the fault plan first, then the alignment check, then the locks,
 * and touches the bytes only after all three. Once tracking is on, the content keeps a durable
 * copy and an ordered list of the changes since; CutPower rebuilds the bytes from these two. Flush
 * makes the current bytes the durable copy and empties the list.
 */
#include "support/memory_file.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "support/data.h"

namespace {

constexpr uint64_t kSectorSize = 512;

// Overwrites in place and grows the content only when the data ends past it. Empty data past the
// end therefore leaves the size alone.
void Store(Bytes& bytes, uint64_t offset, ConstByteSpan data) {
  if (!data.empty()) {
    bytes.resize(std::max<uint64_t>(bytes.size(), offset + data.size()));
    CopyBytes(ByteSpan(bytes).subspan(offset), data);
  }
}

// The pieces follow the sectors of the file, not of the write: 1000 bytes at offset 500 split into
// 12, 512 and 476 bytes. A piece that is passed over keeps what the sector held before.
void StoreSomeSectors(Bytes& bytes, uint64_t offset, ConstByteSpan data, TestRandom& random) {
  while (!data.empty()) {
    const size_t count = std::min<uint64_t>(data.size(), kSectorSize - offset % kSectorSize);
    if (random.Below(2) == 0) {
      Store(bytes, offset, data.first(count));
    }
    offset += count;
    data = data.subspan(count);
  }
}

}  // namespace

// Rearms the plan but keeps the counts of reads, writes and flushes. An `n` of 0 leaves it
// disarmed.
void FaultPlan::FailNth(uint64_t n, unsigned calls, bool forever) {
  countdown = n;
  watched = calls;
  persistent = forever;
  tripped = false;
}

void FaultPlan::Check(Call call) {
  reads += call == kRead;
  writes += call == kWrite;
  flushes += call == kFlush;
  // Unwatched calls do not reach the decrement. With n = 2 and kWrite, the first write leaves 1,
  // reads change nothing, and the second write reaches 0 and throws.
  if ((watched & call) != 0 && countdown != 0 && --countdown == 0) {
    // Back at 1, the next watched call reaches 0 again; at 0 the plan is spent.
    countdown = persistent ? 1 : 0;
    tripped = true;
    throw MakeError(error);
  }
}

void MemoryContent::TrackUnflushedChanges() {
  durable_ = bytes;
  unflushed_.clear();
}

void MemoryContent::Write(uint64_t offset, ConstByteSpan data) {
  Store(bytes, offset, data);
  if (durable_) {
    unflushed_.push_back({offset, Bytes(data.begin(), data.end())});
  }
}

void MemoryContent::Truncate(uint64_t size) {
  bytes.resize(size);
  if (durable_) {
    unflushed_.push_back({size, std::nullopt});
  }
}

void MemoryContent::Flush() {
  if (durable_) {
    TrackUnflushedChanges();
  }
}

void MemoryContent::CutPower(PowerCut cut, uint64_t seed) {
  // Needs tracking unless everything is kept: without a durable copy, value() throws
  // std::bad_optional_access.
  if (cut != PowerCut::KeepAll) {
    bytes = durable_.value();
  }
  if (cut == PowerCut::Tear) {
    TestRandom random(seed);
    // Replayed in their original order over the durable copy, so later writes still win where they
    // land. A truncation lands whole or not at all, and the seed makes the outcome repeatable.
    for (const Change& change : unflushed_) {
      if (change.data) {
        StoreSomeSectors(bytes, change.offset, *change.data, random);
      } else if (random.Below(2) == 0) {
        bytes.resize(change.offset);
      }
    }
  }
  // What survived is now the durable state, so a second cut starts from here.
  Flush();
}

MemoryFile::MemoryFile(Bytes initial)
    : MemoryFile(std::make_shared<MemoryContent>(std::move(initial)),
                 std::make_shared<FaultPlan>()) {}

MemoryFile::MemoryFile(std::shared_ptr<MemoryContent> content, std::shared_ptr<FaultPlan> faults)
    : content_(std::move(content)), faults_(std::move(faults)) {}

MemoryFile::~MemoryFile() {
  // The content may outlive this handle, and a later handle at the same address would pass for the
  // owner of locks left behind.
  std::erase_if(content_->locks_, [this](const auto& lock) { return lock.owner == this; });
}

std::unique_ptr<MemoryFile> MemoryFile::Reopen() const {
  // `alignment` and `onControl` are not carried over; the new handle starts with their defaults.
  return std::make_unique<MemoryFile>(content_, faults_);
}

void MemoryFile::CheckLocks(uint64_t offset, uint64_t length, bool exclusive) const {
  for (const auto& lock : content_->locks_) {
    // Comparing differences avoids an overflow of offset + length. A lock at 100 is clear of 10
    // bytes at 90, as 100 - 90 is not below 10, but 11 bytes overlap it.
    const bool overlaps =
        offset >= lock.offset ? offset - lock.offset < lock.length : lock.offset - offset < length;
    if (lock.owner != this && overlaps && length != 0 && (exclusive || lock.exclusive)) {
      throw MakeError(FileError::Lock);
    }
  }
}

void MemoryFile::CheckTransfer(ConstByteSpan buffer, bool write) const {
  // Comes first, so a transfer that is then refused for its alignment or a lock has still been
  // counted.
  faults_->Check(write ? FaultPlan::kWrite : FaultPlan::kRead);
  if (position_ % alignment != 0 || buffer.size() % alignment != 0 ||
      reinterpret_cast<uintptr_t>(buffer.data()) % alignment != 0) {
    throw MakeError(FileError::InvalidUsage);
  }
  CheckLocks(position_, buffer.size(), write);
}

void MemoryFile::Read(ByteSpan buffer, uint64_t& done) {
  done = Guard([&] {
    CheckTransfer(buffer, /*write=*/false);
    // Seek accepts positions past the end; the clamp turns a read there into one of 0 bytes.
    const auto rest = ConstByteSpan(Data()).subspan(std::min<uint64_t>(position_, Data().size()));
    const size_t count = std::min(buffer.size(), rest.size());
    CopyBytes(buffer, rest.first(count));
    return count;
  });
  position_ += done;
}

void MemoryFile::Write(ConstByteSpan data, uint64_t& done) {
  done = Guard([&] {
    CheckTransfer(data, /*write=*/true);
    const uint64_t room = content_->capacity - std::min(position_, content_->capacity);
    // A full disk shows as a short `done`, not as an error. With a capacity of 1000, position 512
    // and alignment 512, the room of 488 rounds down to 0.
    const size_t count = std::min<uint64_t>(data.size(), AlignDown(room, alignment));
    content_->Write(position_, data.first(count));
    return count;
  });
  position_ += done;
}

void MemoryFile::Flush() {
  Guard([&] {
    faults_->Check(FaultPlan::kFlush);
    content_->Flush();
  });
}

void MemoryFile::Truncate(uint64_t size) {
  Guard([&] {
    faults_->Check(FaultPlan::kTruncate);
    if (size > content_->capacity) {
      throw MakeDiskFullError();
    }
    content_->Truncate(size);
  });
}

uint64_t MemoryFile::Seek(int64_t position) {
  return Guard([&] {
    if (position < 0) {
      throw MakeError(FileError::Seek);
    }
    return position_ = position;
  });
}

uint64_t MemoryFile::SeekRel(int64_t delta) {
  // The unsigned sum wraps, so a negative delta works. From position 10, a delta of -11 gives -1,
  // which Seek refuses.
  return Seek(static_cast<int64_t>(position_ + delta));
}

uint64_t MemoryFile::SeekEnd(int64_t delta) {
  return Seek(static_cast<int64_t>(Data().size() + delta));
}

void MemoryFile::AddLock(uint64_t offset, uint64_t length, bool exclusive) {
  Guard([&] {
    CheckLocks(offset, length, exclusive);
    content_->locks_.push_back({this, offset, length, exclusive});
  });
}

void MemoryFile::LockShared(uint64_t offset, uint64_t length, bool) {
  AddLock(offset, length, /*exclusive=*/false);
}

void MemoryFile::LockExclusive(uint64_t offset, uint64_t length, bool) {
  AddLock(offset, length, /*exclusive=*/true);
}

void MemoryFile::Unlock(uint64_t offset, uint64_t length) {
  Guard([&] {
    // The range must match a lock of this handle exactly; a part of one cannot be released. Of
    // several equal ranges the earliest goes.
    const auto held = std::ranges::find_if(content_->locks_, [&](const auto& lock) {
      return lock.owner == this && lock.offset == offset && lock.length == length;
    });
    if (held == content_->locks_.end()) {
      throw MakeError(FileError::Lock);
    }
    content_->locks_.erase(held);
  });
}

void MemoryFile::IOCTL(ControlRequest& request) {
  Guard([&] {
    if (!onControl || !onControl(*this, request)) {
      rio_file::IOCTL(request);
    }
  });
}
