// What the entries of a version 3 directory keep in their own places.
#include "file/filesys/refs/refs_entries.h"
#include "file/filesys/refs/refs_objects.h"

namespace refs {

std::unique_ptr<FileSystemDriver::DirectoryObject> ReFSDriver::OpenDir(uint64_t id) {
  return std::make_unique<ReFSDirectory>(*this, id);
}

template <>
uint64_t TableEntry<ReFSDriver>::SubdirectoryId() const {
  return row_->value.Read<SubdirectoryRecord>().idVersion3;
}

// A file's sizes are those of its data stream.
template <>
TableEntry<ReFSDriver>::Sizes TableEntry<ReFSDriver>::ReadSizes() const {
  if (const std::unique_ptr<BTreeIterator> attributes = OpenAttributeTree()) {
    if (const std::optional<TreeNode::Row> stream = attributes->FindKeyLinear(DataStreamKey())) {
      if (const std::optional<StreamSizes> sizes = ReadStreamSizes(stream->value)) {
        return {sizes->fileSize, sizes->allocatedSize};
      }
    }
  }
  return {};
}

}  // namespace refs
