// The answer of the native directory query.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/endian.h"

// The two layouts that the query is asked for; the values are the system's information classes.
enum class DirectoryInformation : uint32_t { Names = 3, NamesAndIds = 37 };

// How an entry of either layout begins. Times count 100 ns since 1601.
struct DirectoryEntryHeader {
  le32 nextOffset;  // 0 in the last entry of a batch.
  le32 index;
  le64 creationTime;
  le64 accessTime;
  le64 writeTime;
  le64 changeTime;
  le64 size;
  le64 allocationSize;
  le32 attributes;
  le32 nameSize;    // In bytes.
  le32 reparseTag;  // The size of the extended attributes unless the entry is a reparse point.
  uint8_t shortNameSize;
  uint8_t reserved;
  uint8_t shortName[24];
};
static_assert(sizeof(DirectoryEntryHeader) == 94);

// What NamesAndIds puts between the header and the name.
struct DirectoryEntryId {
  le16 reserved;
  le64 fileId;
};
static_assert(sizeof(DirectoryEntryId) == 10);

struct DirectoryEntry {
  DirectoryEntryHeader header{};
  uint64_t fileId = 0;
  std::u16string name;
  std::u16string shortName;
};

// Decodes the first entry of `batch` and leaves `batch` at the next one, or empty after the last.
// Throws FileError::Read for an offset or a name that does not fit.
DirectoryEntry TakeDirectoryEntry(ConstByteSpan& batch, DirectoryInformation layout);
