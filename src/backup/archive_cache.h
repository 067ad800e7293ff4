// The bytes that a writer has accepted but not yet written to a volume.

#pragma once

#include <cstdint>
#include <memory>

#include "backup/spill_file.h"
#include "common/bytes.h"

namespace backupmedia {

// Holds the stream range [Start(), End()). As long as that fits the capacity it stays in memory;
// the excess goes to a spill file in `temporaryDir`, whose failures are thrown as the cause of
// FileError::OutOfMemory.
class ArchiveCache {
 public:
  ArchiveCache(size_t capacity, std::unique_ptr<rio_dir> temporaryDir);

  uint64_t Start() const { return start_; }
  uint64_t End() const { return end_; }
  uint64_t Length() const { return end_ - start_; }

  // A failed call appends nothing.
  void Append(ConstByteSpan data);
  void AppendZeros(size_t count);

  // `room` bytes for the caller to fill, at an address that is a multiple of `alignment`, followed
  // by the held bytes from `position` on, as many as the capacity allows. Valid until the next
  // call.
  ByteSpan GetBuffer(uint64_t position, size_t room, size_t alignment);

  // Drop bytes from the front and from the end.
  void Release(uint64_t count);
  void TruncateTail(uint64_t count);
  // Moves an empty cache on in the stream.
  void Skip(uint64_t count);

  // Passes the request to the temporary folder and returns the outcome.
  Common::Error IOCTL(ControlRequest& request);

 private:
  uint64_t WindowEnd() const { return windowStart_ + window_.size(); }
  size_t WindowOffset() const { return static_cast<size_t>(window_.data() - buffer_.data()); }
  size_t AlignedOffset(size_t minimum, size_t alignment) const;
  void PlaceWindow(uint64_t position, size_t offset, size_t size);
  void MoveWindow(size_t offset);
  void Spill();
  void Trim();

  AlignedBuffer buffer_;
  SpillFile spillFile_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t spilled_ = 0;  // The held bytes before it are in the file; the rest are in the window.
  uint64_t windowStart_ = 0;
  ByteSpan window_;  // The part of the buffer that holds the stream from windowStart_ on.
};

}  // namespace backupmedia
