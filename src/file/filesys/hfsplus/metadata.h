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

  // Writes every change but the headers' to the volume. What a failure leaves unwritten is tried
  // again by the next call.
  void FlushSpecialFiles();

  Volume volume;
  ExtentsOverflowFile overflow;
  AllocationFile allocation;
  std::unique_ptr<AttributesFile> attributes;  // Null when the volume has none.
  CatalogFile catalog;
};

}  // namespace hfsplus
