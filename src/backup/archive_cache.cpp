/*
 * Keeps a stream range in one window of a fixed buffer and moves what does not fit to a spill
 * file. The bytes from spilled_ to end_ exist only in the window, which must then end at end_, so
 * Spill has to run before the window is placed elsewhere. Append grows the window at the tail,
 * GetBuffer may load it from an earlier position, and Trim cuts it to the held range.
 */
#include "backup/archive_cache.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace backupmedia {
namespace {

constexpr size_t kMaxSpillPageSize = 256 * kKiB;

template <class Operation>
void WithSpillFile(Operation operation) {
  if (const Common::Error error = CaptureError(operation)) {
    throw MakeError(FileError::OutOfMemory, error);
  }
}

}  // namespace

ArchiveCache::ArchiveCache(size_t capacity, std::unique_ptr<rio_dir> temporaryDir)
    : buffer_(capacity),
      spillFile_(std::move(temporaryDir), std::min(capacity, kMaxSpillPageSize)),
      window_(buffer_.Span().first(0)) {}

void ArchiveCache::Append(ConstByteSpan data) {
  if (data.empty())
    return;
  // GetBuffer may have left the window short of the end; it spilled everything before that, so
  // dropping the window loses nothing.
  if (WindowEnd() != end_)
    PlaceWindow(end_, 0, 0);
  // With a capacity of 100 and 80 bytes in the window, 30 more spill the window and start a new
  // one; 150 more go straight to the file.
  if (window_.size() + data.size() > buffer_.size()) {
    Spill();
    PlaceWindow(end_, 0, 0);
  }
  if (data.size() > buffer_.size()) {
    WithSpillFile([&] { spillFile_.Write(end_, data); });
    // The ends advance only after the write succeeded, so a failure appends nothing.
    spilled_ = end_ += data.size();
    return;
  }
  if (WindowOffset() + window_.size() + data.size() > buffer_.size())
    MoveWindow(0);
  PlaceWindow(windowStart_, WindowOffset(), window_.size() + data.size());
  CopyBytes(window_.last(data.size()), data);
  end_ += data.size();
}

void ArchiveCache::AppendZeros(size_t count) {
  Append(Bytes(count));
}

// The position must lie within the held range, or the subtraction from end_ wraps around.
ByteSpan ArchiveCache::GetBuffer(uint64_t position, size_t room, size_t alignment) {
  const size_t lowest = AlignedOffset(0, alignment) + room;
  if (lowest > buffer_.size())
    throw MakeError(FileError::OutOfMemory);
  const size_t size = std::min<uint64_t>(end_ - position, buffer_.size() - lowest);

  // The room may not lie over bytes of the window.
  bool inWindow = position >= windowStart_ && position + size <= WindowEnd() &&
                  (room == 0 || position == windowStart_);
  if (inWindow) {
    const size_t before = position - windowStart_;
    const size_t offset = WindowOffset() + before;
    if (offset < room || AlignedOffset(offset - room, alignment) != offset - room) {
      // With the buffer itself aligned to 16, no room and a position 5 bytes into the window, the
      // target is 16 - 5 = 11, which puts the position at offset 16.
      const size_t target = AlignedOffset(before, alignment) + room - before;
      inWindow = target + window_.size() <= buffer_.size();
      if (inWindow)
        MoveWindow(target);
    }
  }
  if (!inWindow) {
    Spill();
    // The read overwrites the buffer, so the window is emptied first and claims no bytes if the
    // read throws.
    PlaceWindow(position, lowest, 0);
    WithSpillFile([&] { spillFile_.Read(position, buffer_.Span().subspan(lowest, size)); });
    PlaceWindow(position, lowest, size);
  }
  return buffer_.Span().subspan(WindowOffset() + (position - windowStart_) - room, room + size);
}

// The count may not exceed Length(), because std::clamp in Trim needs start_ <= end_.
void ArchiveCache::Release(uint64_t count) {
  start_ += count;
  Trim();
}

void ArchiveCache::TruncateTail(uint64_t count) {
  end_ -= count;
  Trim();
}

void ArchiveCache::Skip(uint64_t count) {
  end_ += count;
  Release(count);
}

Common::Error ArchiveCache::IOCTL(ControlRequest& request) {
  rio_dir* folder = spillFile_.Folder();
  if (!folder)
    return MakeError(FileError::NotSupported);
  folder->IOCTL(request);
  return folder->TakeError();
}

// The first offset in the buffer, from `minimum` on, whose address is aligned.
size_t ArchiveCache::AlignedOffset(size_t minimum, size_t alignment) const {
  // The address is aligned, not the offset: for a buffer at 4104 and an alignment of 16, minimum 0
  // gives 8.
  const auto address = reinterpret_cast<uintptr_t>(buffer_.data());
  return AlignUp(address + minimum, alignment) - address;
}

void ArchiveCache::PlaceWindow(uint64_t position, size_t offset, size_t size) {
  windowStart_ = position;
  window_ = buffer_.Span().subspan(offset, size);
}

void ArchiveCache::MoveWindow(size_t offset) {
  CopyBytes(buffer_.Span().subspan(offset), window_);
  PlaceWindow(windowStart_, offset, window_.size());
}

void ArchiveCache::Spill() {
  if (spilled_ == end_)
    return;
  WithSpillFile([&] { spillFile_.Write(spilled_, window_.last(end_ - spilled_)); });
  spilled_ = end_;
}

// Forgets what lies outside the held range.
void ArchiveCache::Trim() {
  // A cut below spilled_ pulls it back, so bytes appended later are spilled again from there.
  spilled_ = std::clamp(spilled_, start_, end_);
  spillFile_.KeepOnly(start_, spilled_);
  const uint64_t first = std::max(windowStart_, start_);
  const uint64_t last = std::min(WindowEnd(), end_);
  if (first < last) {
    PlaceWindow(first, WindowOffset() + (first - windowStart_), last - first);
  } else {
    PlaceWindow(end_, 0, 0);
  }
}

}  // namespace backupmedia
