#include "file/filesys/hfsplus/metadata.h"

namespace hfsplus {

HFSPlusMetadata::HFSPlusMetadata(FileSystemDriver& driver, ConstByteSpan callerBitmap)
    : volume(driver, /*readOnly=*/!callerBitmap.empty()),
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

void HFSPlusMetadata::FlushSpecialFiles() {
  if (attributes) {
    attributes->Flush();
  }
  catalog.Flush();
  overflow.Flush();
  allocation.Flush();
  volume.Io().WriteBack();
}

}  // namespace hfsplus
