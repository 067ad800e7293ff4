// What the entries of a version 1 directory keep in their own places.
#include "file/filesys/refs/refs_entries.h"
#include "file/filesys/refs/refs_v1_objects.h"

namespace refs {

std::unique_ptr<FileSystemDriver::DirectoryObject> ReFSv1Driver::OpenDir(uint64_t id) {
  return std::make_unique<ReFSDirectory>(*this, id);
}

template <>
uint64_t TableEntry<ReFSv1Driver>::SubdirectoryId() const {
  return row_->value.Read<SubdirectoryRecord>().idVersion1;
}

// A file's sizes are those of its information block.
template <>
TableEntry<ReFSv1Driver>::Sizes TableEntry<ReFSv1Driver>::ReadSizes() const {
  if (CurrentKind() == EntryRowKind::File) {
    if (const std::optional<FileInformation> block = ReadFileInformation(row_->value)) {
      return {block->fileSize, block->allocatedSize};
    }
  }
  return {};
}

}  // namespace refs
