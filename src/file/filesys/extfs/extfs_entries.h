// The linear format of a directory. Positions are byte offsets in the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

struct DirEntry {
  uint32_t InodeIndex() const { return inodeNumber - 1; }
  // Without a type in the entry, only the inode can tell.
  bool MayBe(EntryKind kind) const { return type == 0 || ConvertDirEntryType(type) == kind; }

  uint64_t position = 0;
  uint32_t recordLength = 0;
  uint32_t inodeNumber = 0;
  uint8_t type = 0;
};

bool IsDotName(std::string_view name);
uint32_t DecodeRecordLength(uint16_t stored, uint32_t blockSize);

// Reads the entries of a range of a directory in turn. A malformed one, or a hole, is
// FileError::Corrupted. It sees each block as it was when it came to it.
class DirScanner {
 public:
  DirScanner(ExtfsDriver& driver, ExtfsInode& directory, uint64_t position = 0,
             uint64_t end = UINT64_MAX);

  // Moves to the next entry that is in use and passes the inode filter, "." and ".." included.
  bool NextEntry();
  // Moves on to the entry of that name.
  bool FindEntry(std::string_view name);

  const DirEntry& Entry() const { return entry_; }
  // Lasts until the scanner moves.
  std::string_view Name() const { return name_; }

 private:
  void ReadEntry();
  bool ValidEntry() const;

  ExtfsDriver& driver_;
  const Ref<ExtfsInode> directory_;
  uint64_t next_;
  const uint64_t end_;
  Bytes block_;
  DirEntry entry_;
  std::string_view name_;
};

// An entry that has its place and its name, but which scans skip until it is completed.
class PendingEntry {
 public:
  // Makes room behind the last entry of a block, or in a new block; never where an entry was
  // removed. The directory loses its hashed index. Throws FileError::Create for a name that cannot
  // be stored, and FileError::AlreadyExists.
  PendingEntry(ExtfsDriver& driver, ExtfsInode& directory, std::string_view name);

  void Complete(uint32_t inodeNumber, EntryKind kind);

 private:
  ExtfsDriver& driver_;
  const uint8_t nameLength_;
  Buffer block_;
  uint32_t offset_ = 0;
};

// Gives a new directory its first block, with "." and "..".
void WriteDotEntries(ExtfsDriver& driver, ExtfsInode& directory, uint32_t parentNumber);

// A stored entry, held ready so that changing it cannot fail.
class EntrySlot {
 public:
  EntrySlot(ExtfsDriver& driver, ExtfsInode& directory, const DirEntry& entry);

  void SetInodeNumber(uint32_t number) const;
  // The name stays, and so does the space.
  void Clear() const { SetInodeNumber(0); }
  void ClearWithName() const;

 private:
  Buffer block_;
  uint32_t offset_;
};

}  // namespace extfs
