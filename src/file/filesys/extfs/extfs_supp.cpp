/*
 * Translates modes, entry types and times between the volume's form and the framework's. One table
 * serves the four conversions of kinds, which search it by different columns. An unknown mode is
 * an error, but an unknown entry type is not. Times go through DecodeTime and EncodeTime, in
 * milliseconds, so finer fractions are lost.
 */
#include "file/filesys/extfs/extfs_supp.h"

#include <algorithm>

#include "common/clock.h"

namespace extfs {
namespace {

struct FileType {
  EntryKind kind;
  uint16_t mode;
  uint8_t entryType;
};

constexpr FileType kFileTypes[] = {
    {EntryKind::File, kRegularFileMode, 1},
    {EntryKind::Directory, kDirectoryMode, 2},
    {EntryKind::CharacterDevice, kCharacterDeviceMode, 3},
    {EntryKind::BlockDevice, kBlockDeviceMode, 4},
    {EntryKind::Fifo, 0x1000, 5},
    {EntryKind::Socket, 0xC000, 6},
    {EntryKind::FileSymLink, kSymbolicLinkMode, 7},
};

// The pointer to member picks the column to search. The result is nullptr if no row matches.
template <class Field, class Value>
const FileType* FindType(Field FileType::*field, Value value) {
  const FileType* found = std::ranges::find(kFileTypes, value, field);
  return found != std::end(kFileTypes) ? found : nullptr;
}

constexpr uint32_t kEpochBits = 2;
constexpr uint32_t kEpochMask = (1 << kEpochBits) - 1;
constexpr uint32_t kNsPerMs = 1'000'000;

}  // namespace

EntryKind ConvertFileMode(uint16_t mode) {
  const FileType* type = FindType(&FileType::mode, mode & kModeTypeBits);
  RequireSound(type != nullptr);
  return type->kind;
}

uint16_t ConvertToFileMode(EntryKind kind) {
  if (const FileType* type = FindType(&FileType::kind, kind)) {
    return type->mode;
  }
  throw MakeError(FileError::NotSupported);
}

EntryKind ConvertDirEntryType(uint8_t entryType) {
  const FileType* type = FindType(&FileType::entryType, entryType);
  return type != nullptr ? type->kind : kUnknownKind;
}

uint8_t ConvertToDirEntryType(EntryKind kind) {
  const FileType* type = FindType(&FileType::kind, kind);
  return type != nullptr ? type->entryType : 0;
}

uint64_t DecodeTime(StoredTime time) {
  const int64_t epoch = time.extra & kEpochMask;
  // The low part is signed and the epoch is added to it: stored seconds of 0x80000000 mean -2^31,
  // which epoch 1 turns into 2^31.
  const int64_t seconds = static_cast<int32_t>(time.seconds) + (epoch << 32);
  return seconds * kMsPerSecond + (time.extra >> kEpochBits) / kNsPerMs;
}

StoredTime EncodeTime(uint64_t ms) {
  int64_t seconds = static_cast<int64_t>(ms) / kMsPerSecond;
  int64_t fraction = static_cast<int64_t>(ms) % kMsPerSecond;
  // Division rounds towards zero, but the stored fraction cannot be negative: -1,500 ms first
  // gives -1 s and -500 ms, then -2 s and 500 ms.
  if (fraction < 0) {
    --seconds;
    fraction += kMsPerSecond;
  }
  const int64_t epoch = (seconds - static_cast<int32_t>(seconds)) >> 32;
  // The largest fraction, 999 ms, becomes 999,000,000 * 4 = 3,996,000,000, which still fits in 32
  // bits beside the epoch.
  return {static_cast<uint32_t>(seconds),
          static_cast<uint32_t>(fraction * kNsPerMs << kEpochBits | (epoch & kEpochMask))};
}

}  // namespace extfs
