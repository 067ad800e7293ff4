// The files of ReFS volumes of version 1, and where their directory entries differ from those
// of the other version (refs_entries.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_entries.h"
#include "file/filesys/refs/refs_entry.h"
#include "file/filesys/refs/refs_stream.h"
#include "file/filesys/refs/refs_v1_driver.h"

namespace refs {

// In refs_v1_dir.cpp.
template <>
uint64_t TableEntry<ReFSv1Driver>::SubdirectoryId() const;
template <>
TableEntry<ReFSv1Driver>::Sizes TableEntry<ReFSv1Driver>::ReadSizes() const;

// The unnamed data stream of a file: a table of regions, each a run of stream pages that lies in
// a run of volume pages, embedded in the stream's row.
class ReFSv1Driver::ReFSFile final : public StreamFile {
 public:
  // `streamValue` is a row that `attributes` returned last; the file keeps its page.
  ReFSFile(ReFSv1Driver& driver, const BTreeIterator& attributes, ByteView streamValue);

 private:
  struct Region {
    ByteView record;  // In the region iterator's current page.
    uint64_t firstStreamPage = 0;
    uint64_t pageCount = 0;
    uint64_t firstVolumePage = 0;
    bool checked = false;

    bool Holds(uint64_t page) const {
      return page >= firstStreamPage && page - firstStreamPage < pageCount;
    }
  };

  uint64_t ReadStored(ByteSpan destination, uint64_t offset) override;
  PhysLocation RunAt(uint64_t offset) override;
  void FindExtent(uint64_t streamPage);

  ReFSv1Driver& driver_;
  BTreeIterator regions_;
  std::optional<Region> current_;
};

}  // namespace refs
