// The files of ReFS volumes of version 3, and where their directory entries differ from those
// of the other version (refs_entries.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_driver.h"
#include "file/filesys/refs/refs_entries.h"
#include "file/filesys/refs/refs_entry.h"
#include "file/filesys/refs/refs_stream.h"

namespace refs {

// In refs_dir.cpp.
template <>
uint64_t TableEntry<ReFSDriver>::SubdirectoryId() const;
template <>
TableEntry<ReFSDriver>::Sizes TableEntry<ReFSDriver>::ReadSizes() const;

// The unnamed data stream of a file, reached through the extent tree embedded in its row.
class ReFSDriver::ReFSFile final : public StreamFile {
 public:
  // `streamValue` is a row that `attributes` returned last.
  ReFSFile(ReFSDriver& driver, const BTreeIterator& attributes, ByteView streamValue);

 private:
  struct Extent {
    Bytes entry;  // A copy: the node that held it may be left.
    uint64_t firstFileCluster = 0;
    uint64_t clusterCount = 0;
    uint64_t firstSector = 0;

    bool Holds(uint64_t cluster) const {
      return cluster >= firstFileCluster && cluster - firstFileCluster < clusterCount;
    }
  };

  uint64_t ReadStored(ByteSpan destination, uint64_t offset) override;
  PhysLocation RunAt(uint64_t offset) override;
  void FindExtent(uint64_t fileCluster);

  ReFSDriver& driver_;
  BTreeIterator extents_;
  uint32_t unitSectors_;
  std::optional<Extent> current_;
};

}  // namespace refs
