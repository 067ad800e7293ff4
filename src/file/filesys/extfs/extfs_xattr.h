#pragma once

#include <cstdint>

#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// Turns the extended attributes of an inode, first those within it and then those of its attribute
// block, into the records of a backup stream.
class XAttrReader {
 public:
  // The inode must outlive the reader.
  XAttrReader(ExtfsDriver& driver, const ExtfsInode& inode) : driver_(driver), inode_(inode) {}

  // Whether the inode has a place for attributes; that may hold none.
  bool IsPresent() const { return inode_.AttributeBlock() != 0 || !InodeEntries().empty(); }

  // The next record, which is smaller than kPosixBackupChunkSize; empty after the last.
  Bytes NextRecord();

 private:
  ByteView InodeEntries() const;

  ExtfsDriver& driver_;
  const ExtfsInode& inode_;
  uint64_t inodeOffset_ = 0;
  uint64_t blockOffset_ = sizeof(AttributeBlockHeader);
};

}  // namespace extfs
