#pragma once

#include <cstdint>

#include "file/filesys/hfsplus/special_file_with_btree.h"

namespace hfsplus {

// The extents of every fork beyond its first eight. The file's own extents cannot overflow, so it
// moves as a whole when it would need a ninth.
class ExtentsOverflowFile final : public SpecialFileWithBTree {
 public:
  ExtentsOverflowFile(Volume& volume, AllocationFile& allocation);

  // All extents of a fork. On a damaged volume they may not add up to its block count.
  ExtentsDescriptorArray ExtentsForFile(uint32_t fileId, ForkType type, const ForkData& fork);

  // Adds, changes and deletes the fork's records so that they continue its first eight extents.
  void StoreExtents(uint32_t fileId, ForkType type, const ExtentsDescriptorArray& extents);

 private:
  bool CanHold(const ExtentsDescriptorArray& extents) const override;
  void SaveOverflowExtents(const ExtentsDescriptorArray& /*extents*/) override {}
};

}  // namespace hfsplus
