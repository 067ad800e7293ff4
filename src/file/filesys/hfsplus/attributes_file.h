#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "file/filesys/hfsplus/extents_overflow_file.h"
#include "file/filesys/hfsplus/names.h"
#include "file/filesys/hfsplus/special_file_with_btree.h"

namespace hfsplus {

// An extended attribute: its value, or where the value lies.
struct Attribute {
  enum class Storage { Inline, Fork, Unknown };

  Storage storage = Storage::Unknown;
  uint64_t size = 0;
  Bytes inlineValue;
  ForkData fork{};
  ExtentsDescriptorArray extents;  // All of the fork's.
};

// The extended attributes of files and folders. They can be read and deleted, but not made.
class AttributesFile final : public SpecialFileWithBTree {
 public:
  AttributesFile(Volume& volume, AllocationFile& allocation, ExtentsOverflowFile& overflow);

  std::optional<Attribute> GetAttributeForFileIdByName(uint32_t fileId, const HFSPlusString& name);

  // In key order.
  std::vector<HFSPlusString> GetAttributeNamesForFileId(uint32_t fileId);

  // Only within Change. Returns the blocks that held values, for the caller to free.
  ExtentsDescriptorArray DeleteAllNamedForksForFileId(uint32_t fileId);

 private:
  void SaveOverflowExtents(const ExtentsDescriptorArray& extents) override;
  ExtentsDescriptorArray GatherExtents(uint32_t fileId, const HFSPlusString& name,
                                       const ForkData& fork);
  std::vector<Bytes> KeysForFileId(uint32_t fileId);

  ExtentsOverflowFile& overflow_;
};

}  // namespace hfsplus
