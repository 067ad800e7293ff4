/*
 * Opens a volume's bitmap and trees in dependency order and writes their changes back in a fixed
 * sequence.
 */
#include "file/filesys/hfsplus/metadata.h"

#include "common/first_failure.h"

namespace hfsplus {

// Members initialize in declaration order. The overflow file gets a reference to `allocation`
// before that member exists, because `allocation` needs extents from it, so its constructor must
// not use the object.
HFSPlusMetadata::HFSPlusMetadata(FileSystemDriver& driver, ConstByteSpan callerBitmap)
    : volume(driver, /*readOnly=*/!callerBitmap.empty(), [this] { Flush(); }),
      overflow(volume, allocation),
      allocation(volume,
                 overflow.ExtentsForFile(kAllocationFileId, ForkType::Data,
                                         volume.Header().allocationFile),
                 callerBitmap),
      attributes(volume.Header().attributesFile.logicalSize == 0
                     ? nullptr
                     : std::make_unique<AttributesFile>(volume, allocation, overflow)),
      catalog(volume, allocation, overflow, attributes.get()) {
  volume.InitializeJournal();
}

void HFSPlusMetadata::Flush() {
  FirstFailure failure;
  // Data precedes the records that point to it.
  failure.Attempt([&] { volume.Io().WriteBack(); });
  if (attributes) {
    failure.Attempt([&] { attributes->Flush(); });
  }
  failure.Attempt([&] { catalog.Flush(); });
  failure.Attempt([&] { overflow.Flush(); });
  failure.Attempt([&] { allocation.Flush(); });
  // Sends out what the flushes above left in the volume's I/O layer, ahead of the header.
  failure.Attempt([&] { volume.Io().WriteBack(); });
  failure.Attempt([&] { volume.FlushHeader(); });
  failure.ThrowIfAny();
}

}  // namespace hfsplus
