#pragma once

#include <memory>
#include <optional>

#include "file/filesys/ntfs/index_tree.h"

namespace ntfs {

// The volume-wide indexes of object ids and of reparse points, which lie under $Extend from
// version 3.0 on. What would change an index that the volume lacks does nothing.
class ExtendIndexes : public Common::NonCopyable {
 public:
  explicit ExtendIndexes(Volume& volume);

  bool HasReparsePointIndex() const { return reparsePoints_.tree.has_value(); }

  // These go by the file's present attributes.
  void AddReparsePoint(BaseFileRecord& file);
  void RemoveReparsePoint(BaseFileRecord& file);
  void RemoveObjectId(BaseFileRecord& file);

 private:
  struct Index {
    void Open(Volume& volume, ITree& directory, std::u16string_view fileName,
              std::u16string_view indexName, const Collator& collator);
    void Remove(ConstByteSpan key);

    std::shared_ptr<BaseFileRecord> record;
    std::optional<ITree> tree;
  };

  Index objectIds_;
  Index reparsePoints_;
};

}  // namespace ntfs
