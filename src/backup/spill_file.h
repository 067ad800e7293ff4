// A temporary file that holds pieces of a stream by their position.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "backup/archive_support.h"
#include "common/bytes.h"
#include "file/dir.h"

namespace backupmedia {

// The stream is stored in pages, each in the lowest free slot of the file. The file is created at
// the first Write, and only one attempt is made. Failures are thrown.
class SpillFile {
 public:
  // Without a folder every Write fails. `pageSize` is rounded up to the folder's alignment.
  SpillFile(std::unique_ptr<rio_dir> folder, size_t pageSize);
  ~SpillFile();

  rio_dir* Folder() { return folder_.get(); }

  // What the file holds behind the written range becomes undefined.
  void Write(uint64_t position, ConstByteSpan data);
  // The range must have been written and not released.
  void Read(uint64_t position, ByteSpan buffer);
  // Frees the pages that hold nothing of [begin, end).
  void KeepOnly(uint64_t begin, uint64_t end);

 private:
  void Create();
  void ReadPage(uint64_t slot);

  std::unique_ptr<rio_dir> folder_;
  FolderAccess access_;
  size_t pageSize_;
  std::u16string name_;
  std::unique_ptr<rio_file> file_;
  AlignedBuffer page_;
  std::map<uint64_t, uint64_t> slots_;  // By the page's number in the stream.
  std::set<uint64_t> freeSlots_;
};

// The system's temporary folder; null where there is none.
std::unique_ptr<rio_dir> OpenTemporaryDir();

}  // namespace backupmedia
