// How an archive reaches its user: to ask for a volume, a medium or credentials, and to report
// finished and removed volumes.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

// The handler and the request record in one. The archive resets the record, describes the
// situation in it, calls HandleRequest and reads the answer back. An archive owns its callback;
// one that has none gives up where it would have asked.
class ArchiveCallback {
 public:
  enum class Direction : uint32_t { Read = 0, Write = 1 };

  enum class Kind : uint32_t { None = 1, VolumeNeeded = 2, VolumeCompleted = 3, VolumeRemoved = 7 };

  // An archive retries for as long as the answer is not Cancel.
  enum class Answer : uint32_t { Continue = 0, Cancel = 1, Format = 2, FreeSpace = 3 };

  virtual ~ArchiveCallback() = default;

  // Runs on the thread of the archive operation and may block for as long as it likes.
  virtual void HandleRequest() = 0;

  // Clears every field but `directory`.
  void Reset();

  Common::Error GetError() const { return error; }
  void SetError(Common::Error value) { error = std::move(value); }
  void SetVolumePath(std::u16string_view path) { volumePath = path; }

  // What a cancelled operation fails with: `error`, or FileError::Canceled when there is none.
  Common::Error CancelReason() const;

  Direction direction = Direction::Read;
  Kind kind = Kind::None;
  Common::Error error;       // What made the archive ask.
  bool mediaChange = false;  // The volume is expected on another medium.
  Answer answer = Answer::Continue;
  uint64_t volumeNumber = 0;  // Counted from 1.
  uint32_t readCount = 0;     // Volume reads so far that returned data.
  uint32_t writeCount = 0;    // Volume writes so far that wrote data.
  uint32_t volumeId = 0;      // 0 when unknown.
  uint64_t archiveId = 0;
  uint64_t volumeSize = 0;  // Of a completed volume, with its header.
  std::u16string fileName;
  std::u16string directory;  // The folder in which a writer puts volumes.
  // The name under which a reader looked, or that of a writer's following volume. The handler may
  // replace it with another path, and give credentials for that path's folder.
  std::u16string volumePath;
  std::u16string userName;
  std::u16string password;
};
