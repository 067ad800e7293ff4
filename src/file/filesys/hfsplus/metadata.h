#pragma once

#include <memory>

#include "file/filesys/hfsplus/allocation_file.h"
#include "file/filesys/hfsplus/attributes_file.h"
#include "file/filesys/hfsplus/catalog_file.h"
#include "file/filesys/hfsplus/extents_overflow_file.h"
#include "file/filesys/hfsplus/volume.h"

namespace hfsplus {

// All metadata of a mounted volume, in the order in which it is opened.
struct HFSPlusMetadata {
  // A bitmap from the caller stands in for the allocation file's, and makes the volume read-only.
  HFSPlusMetadata(FileSystemDriver& driver, ConstByteSpan callerBitmap);

  // Writes every finished change to the volume, the primary header last. A failure does not stop
  // the rest from being written; the first one is thrown, and the next call tries again.
  void Flush();

  Volume volume;
  ExtentsOverflowFile overflow;
  AllocationFile allocation;
  std::unique_ptr<AttributesFile> attributes;  // Null when the volume has none.
  CatalogFile catalog;
};

}  // namespace hfsplus
