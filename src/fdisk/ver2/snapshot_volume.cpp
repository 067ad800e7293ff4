#include "fdisk/ver2/snapshot_volume.h"

namespace Fdisk {

using Common::Error;
using Common::ErrorSite;

Error SnapshotVolume::SetSnapshotHandle(uintptr_t) {
  return Error(ErrorSite(), DiskError::SnapshotHandleNotSupported,
               u"Snapshot handle setting is not supported.");
}

Error SnapshotVolume::SetVssParams(ConstByteSpan) {
  return Error(ErrorSite(), DiskError::VssParametersNotSupported,
               u"Setting VSS snapshot parameters is not supported.");
}

Error SnapshotVolume::GetInternalPath(std::u16string&) {
  return Error(ErrorSite(), DiskError::InternalPathNotSupported,
               u"Getting a snapshot internal path is not supported.");
}

Error SnapshotVolume::CollectExt2Bitmap(Bytes&) {
  return Error(ErrorSite(), DiskError::Ext2BitmapNotSupported,
               u"Snapshot optimization for Ext2/Ext3 is not supported.");
}

Error SnapshotVolume::GetVolumeList(std::vector<SnapshotVolume*>&) {
  return Error(ErrorSite(), DiskError::VolumeListNotSupported,
               u"Getting the list of volumes is not supported.");
}

Error SnapshotVolume::GetChangedSectors(std::string_view, SectorRegion, SectorRegions&) {
  return Error(ErrorSite(), DiskError::ChangeTrackingNotSupported,
               u"Changed Block Tracking (CBT) is not supported.");
}

}  // namespace Fdisk
