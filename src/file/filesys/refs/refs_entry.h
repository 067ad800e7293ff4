// The rules of directory entries that both versions share: entry rows, file information blocks,
// times, ids, file types, link targets and name order.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "file/dir.h"
#include "file/filesys/refs/refs_driver.h"

namespace refs {

inline constexpr uint64_t kRootDirectoryTable = 0x600;

// A directory's table; id 0 stands for the root.
inline ObjectId DirectoryTableOf(uint64_t id) {
  return {0, id == 0 ? kRootDirectoryTable : id};
}

enum class EntryRowKind { None, File, Directory };

// The value of a subdirectory's row. Each version keeps the directory's id in its own place.
struct SubdirectoryRecord {
  le64 idVersion1;
  le64 idVersion3;
  le64 creationTime;
  le64 modificationTime;
  le64 statusChangeTime;
  le64 accessTime;
  std::array<uint8_t, 16> reserved;
  le32 attributes;
  le32 reparseTag;  // When the attributes mark a reparse point.
};
static_assert(sizeof(SubdirectoryRecord) == 72);

// In the root information of a file row's attribute tree. Only version 1 keeps the sizes here.
struct FileInformation {
  le64 creationTime;
  le64 modificationTime;
  le64 statusChangeTime;
  le64 accessTime;
  le32 attributes;
  std::array<uint8_t, 4> reserved1;
  le64 directoryId;
  le64 fileId;
  std::array<uint8_t, 8> reserved2;
  le64 fileSize;
  le64 allocatedSize;
  std::array<uint8_t, 20> reserved3;
  le32 reparseTag;
  std::array<uint8_t, 12> reserved4;
};
static_assert(sizeof(FileInformation) == 116);

enum class EntryTime { Creation, Modification, StatusChange, Access };

// A directory row has a record of at least `kDirectoryRecordMin` bytes; a file row holds an
// embedded attribute tree.
EntryRowKind KindOfEntry(const std::optional<TreeNode::Row>& row);
// An entry row names a file or directory; the self row and rows of other types do not.
bool IsEntryRow(const TreeNode::Row& row);
std::u16string EntryName(const TreeNode::Row& row);

// The file information block of a file row's value, or nothing when it does not fit.
std::optional<ByteView> FileInformationBlock(ByteView value);
std::optional<FileInformation> ReadFileInformation(ByteView value);

uint64_t FileTimeToMs(uint64_t fileTime);

// What an entry row answers: a directory from its record, a file from its information block, and
// 0 when it has neither. `value` is the row's value.
uint64_t EntryTimeMs(EntryRowKind kind, ByteView value, EntryTime which);
uint32_t EntryAttributes(EntryRowKind kind, ByteView value);
uint32_t EntryReparseTag(EntryRowKind kind, ByteView value);

// The directory part goes low, in as few whole hex digits as it needs, with their number on top;
// 0 when the two do not fit.
uint64_t PackInodeId(uint64_t directory, uint64_t file);

EntryKind EntryFileType(EntryRowKind kind, uint32_t attributes, uint32_t reparseTag);

// Keys of attribute rows: a number, the attribute type and a zero word.
Bytes AttributeKey(uint64_t number, uint32_t type);
const Bytes& DataStreamKey();

// The reparse row that holds the target of a link with this tag, or nothing for other tags.
struct ReparseRow {
  Bytes key;
  uint32_t headerSize;
};
std::optional<ReparseRow> ReparseRowFor(uint32_t tag);

// The target of a reparse value in Windows form, or nothing when the value breaks its bounds or
// holds a target that is neither relative nor an NT path.
std::optional<std::u16string> DecodeLinkTarget(ByteView value, uint32_t tag);

bool IsReparsePoint(uint32_t attributes);
bool IsLinkOfDirectory(uint32_t reparseTag);
bool IsLinkOfFile(uint32_t reparseTag);

template <class Driver>
std::u16string Upcased(const Driver& driver, std::u16string_view name) {
  std::u16string upper(name);
  for (char16_t& unit : upper) {
    unit = driver.Upcase(unit);
  }
  return upper;
}

// Both names through the driver's table; a name that is the start of another sorts first.
template <class Driver>
int CompareUpcased(const Driver& driver, std::u16string_view a, std::u16string_view b) {
  for (size_t i = 0;; ++i) {
    if (i == a.size()) {
      return i == b.size() ? 0 : -1;
    }
    if (i == b.size()) {
      return 1;
    }
    if (driver.Upcase(a[i]) != driver.Upcase(b[i])) {
      return int32_t{driver.Upcase(a[i])} - int32_t{driver.Upcase(b[i])};
    }
  }
}

}  // namespace refs
