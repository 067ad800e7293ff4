// How one file or directory travels as a sequence of streams: what the sender of "BKUP" and "RSTR"
// (file/control.h) supplies, and the layouts of the streams that all file systems share.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/file_error.h"
#include "file/file.h"

// What a stream holds. A file-system driver may use further values for its own streams.
enum class BackupStreamKind : uint8_t {
  None = 0,
  Attributes = 1,    // The Windows attributes, one le32.
  NtStream = 2,      // Sub-streams, each behind an NtStreamHeader.
  RawEncrypted = 3,  // An encrypted file as the system exports it.
  PlainContent = 4,  // The content of an encrypted file, deciphered.
  Times = 5,         // One BackupTimes.
  // Of these two, Windows restores only that the file exists.
  PosixAttributes = 6,
  PosixExtendedAttributes = 7,
};

// Milliseconds since 1970; 0 stands for no time.
struct BackupTimes {
  le64 modification;
  le64 creation;
};
static_assert(sizeof(BackupTimes) == 16);

// The sub-streams of the Win32 backup format.
namespace NtStreamId {
inline constexpr uint32_t kData = 1;
inline constexpr uint32_t kExtendedAttributes = 2;
inline constexpr uint32_t kSecurity = 3;
inline constexpr uint32_t kAlternateData = 4;
inline constexpr uint32_t kLink = 5;
inline constexpr uint32_t kProperty = 6;
inline constexpr uint32_t kObjectId = 7;
inline constexpr uint32_t kReparseData = 8;
inline constexpr uint32_t kSparseBlock = 9;  // The data begins with its le64 offset in the file.
}  // namespace NtStreamId

// Followed without padding by the name (UTF-16, no terminator) and the data.
struct NtStreamHeader {
  le32 id;
  le32 attributes;
  sle64 dataSize;
  le32 nameSize;
};
static_assert(sizeof(NtStreamHeader) == 20);

namespace BackupFlag {
inline constexpr uint32_t kNoSecurity = 0x1;
inline constexpr uint32_t kRawEncrypted = 0x2;  // Export what cannot be deciphered as it is stored.
inline constexpr uint32_t kNoData = 0x4;        // Leave out the data and sparse sub-streams.
inline constexpr uint32_t kDataOnly = 0x8;      // Leave out all other sub-streams and the times.
inline constexpr uint32_t kFollowReparsePoint = 0x10;
}  // namespace BackupFlag

namespace RestoreFlag {
inline constexpr uint32_t kNoSecurity = 0x1;
inline constexpr uint32_t kNoTimes = 0x2;
inline constexpr uint32_t kFollowReparsePoint = 0x4;  // Also leaves the attributes as they are.
}  // namespace RestoreFlag

// One block of a stream. Its producer lowers `size` to what it filled.
struct raw_data {
  virtual ~raw_data() = default;

  ByteSpan Data() const { return {buffer.get() + offset, size}; }

  std::unique_ptr<uint8_t[]> buffer;
  uint64_t size = 0;
  uint64_t offset = 0;  // Where the valid bytes start in the buffer.
  uint64_t capacity = 0;
};

class file_backup_raw_data_factory {
 public:
  virtual ~file_backup_raw_data_factory() = default;

  // A block of `size` uninitialised bytes that start at a multiple of `alignment`; null when
  // memory is short.
  virtual std::unique_ptr<raw_data> Create(uint64_t size, uint64_t alignment = 1);
};

// A block from `factory` with a copy of `data`; null when the factory gives none.
std::unique_ptr<raw_data> CreateRawData(file_backup_raw_data_factory& factory, ConstByteSpan data);

// The consumer of one stream. Producers take their blocks from its factory and check its stored
// error after every Write. Destroying the consumer ends the stream.
class file_backup_stream : public file_object, public file_backup_raw_data_factory {
 public:
  virtual void Write(std::unique_ptr<raw_data> block) = 0;
};

class file_backup_sink : public virtual file_object {
 public:
  // A new consumer for the stream of that kind, or null with the reason stored.
  virtual std::unique_ptr<file_backup_stream> GetStream(BackupStreamKind kind) = 0;
};

class file_restore_source : public virtual file_object {
 public:
  // The next stream and its kind. Null at the end, with the reason stored if that is a failure.
  virtual std::unique_ptr<ri_file> NextStream(BackupStreamKind& kind) = 0;
};

// A callback's decision on a failure. Any other value gives up with the failure as it is.
enum class BackupErrorAnswer : uint32_t {
  Cancel = 0,
  Retry = 1,
  Ignore = 2,  // Go on without what failed, where that is possible.
};

class file_backup_callback {
 public:
  virtual ~file_backup_callback() = default;

  // `total` is the number of bytes handled so far for the current file.
  virtual void Progress(uint64_t total) = 0;
  virtual bool IsCancelled() = 0;
  virtual BackupErrorAnswer HandleError(const Common::Error& error, std::u16string_view path) = 0;
};

struct BackupParameters {
  file_backup_sink* sink = nullptr;
  file_backup_callback* callback = nullptr;  // Optional.
  uint32_t flags = 0;                        // BackupFlag.
};

struct RestoreParameters {
  file_restore_source* source = nullptr;
  file_backup_callback* callback = nullptr;  // Optional.
  uint32_t flags = 0;                        // RestoreFlag.
};
