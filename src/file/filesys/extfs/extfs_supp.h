// Conversions between stored values and those of the framework.
#pragma once

#include <cstdint>

#include "common/file_error.h"
#include "file/dir.h"
#include "file/filesys/buffer.h"

namespace extfs {

using Buffer = FileSystemDriver::Buffer;

// Throws FileError::Corrupted unless what the volume says is sound.
inline constexpr uint16_t kModeTypeBits = 0xF000;
inline constexpr uint16_t kRegularFileMode = 0x8000;
inline constexpr uint16_t kDirectoryMode = 0x4000;
inline constexpr uint16_t kSymbolicLinkMode = 0xA000;
inline constexpr uint16_t kCharacterDeviceMode = 0x2000;
inline constexpr uint16_t kBlockDeviceMode = 0x6000;

// A mode of no known type is FileError::Corrupted; a kind that has no mode FileError::NotSupported.
EntryKind ConvertFileMode(uint16_t mode);
uint16_t ConvertToFileMode(EntryKind kind);

// The type byte of a directory entry. 0 says nothing, and stands for kUnknownKind.
inline constexpr EntryKind kUnknownKind = EntryKind::UnknownDrive;
EntryKind ConvertDirEntryType(uint8_t type);
uint8_t ConvertToDirEntryType(EntryKind kind);

struct StoredTime {
  uint32_t seconds = 0;  // Signed.
  uint32_t extra = 0;    // Two bits that count 2^32 seconds each, then the nanoseconds.
};

uint64_t DecodeTime(StoredTime time);
StoredTime EncodeTime(uint64_t ms);

}  // namespace extfs
