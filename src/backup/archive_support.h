// How this library opens files. Inside it failures are thrown, while the directories store them.

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "common/file_error.h"
#include "file/dir.h"

namespace backupmedia {

// Why `opener` has just answered null.
Common::Error OpenFailure(file_object& opener);

// Whether another holds the file, as a writer does while it writes: FileError::Lock that the system
// gave as a sharing or lock violation, or that names no system code. A lock call that failed
// otherwise gives FileError::Lock too, and is the machine's failure.
bool IsHeldByAnother(const Common::Error& error);

// The object that `opener` has just answered, unless that is null.
template <class Object>
std::unique_ptr<Object> Opened(std::unique_ptr<Object> object, file_object& opener) {
  if (!object)
    throw OpenFailure(opener);
  return object;
}

// A position moved by a caller's distance. It wraps, and so becomes negative, instead of
// overflowing.
inline int64_t Offset(uint64_t position, int64_t delta) {
  return static_cast<int64_t>(position + static_cast<uint64_t>(delta));
}

// Opens the files of a folder for writing, either buffered or unbuffered. The folder is borrowed.
class FolderAccess {
 public:
  FolderAccess() = default;
  explicit FolderAccess(rio_dir& folder) : folder_(&folder) {}
  // Buffered after all if the folder offers nothing else.
  static FolderAccess Unbuffered(rio_dir& folder);

  bool IsUnbuffered() const { return unbuffered_ != nullptr; }
  // Of the offset, length and address of every transfer.
  uint32_t Alignment() const { return alignment_; }
  AlignedBuffer AllocateBuffer(size_t size) const;

  // These throw the folder's error.
  std::unique_ptr<rio_file> Open(std::u16string_view name, NoCacheMode mode, bool share) const;
  std::unique_ptr<rio_file> Create(std::u16string_view name) const {
    return Open(name, NoCacheMode::CreateAlways, /*share=*/false);
  }

 private:
  rio_dir* folder_ = nullptr;
  nocache_dir* unbuffered_ = nullptr;
  uint32_t alignment_ = 1;
};

}  // namespace backupmedia
