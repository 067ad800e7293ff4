// Checks that every block in use of every index is sound and has exactly one parent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "resizer/ntfs/index.h"

namespace resizer::ntfs {

// The sectors that hold VCNs and so have to be rewritten when the cluster size changes. Class 0 is
// index blocks of 1 KiB or of one larger sector, and each further class doubles the size. The last
// class also takes attribute lists.
using IndexSectorsBySize = std::array<uint64_t, 7>;

// Blocks that can only be leaves are put off, so that those of all indexes are read in disk order.
// Every defect is a CorruptIndex.
class IndexChecker {
 public:
  IndexChecker(const Volume& volume, IndexSectorsBySize& indexSectors);

  void CheckIndex(const Attribute& rootAttribute, File& file);
  // Checks what was put off.
  void CheckIndexNodes();

 private:
  struct PendingLeaf {
    uint64_t vcn;
    uint64_t firstSector;
  };

  void PutOffLeaves(const IndexGeometry& geometry, uint64_t first, uint64_t end,
                    uint64_t firstSector);
  void CountBlock(const IndexGeometry& geometry);

  const Volume& volume_;
  IndexSectorsBySize& indexSectors_;
  const uint32_t sectorsPerStandardBlock_;
  std::vector<PendingLeaf> pending_;
};

}  // namespace resizer::ntfs
