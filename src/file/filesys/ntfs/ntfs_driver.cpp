/*
 * Reads the geometry from the boot sector, builds the Volume on it and answers volume-wide
 * questions from that object. OpenDir wraps an id in an NTFSDirectory that is given this driver.
 * Open files are found by record number through plain pointers the driver does not own, so a file
 * has to take its entry out before it goes away.
 */
#include "file/filesys/ntfs/ntfs_driver.h"

#include "file/control.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/ntfs_directory.h"
#include "file/filesys/ntfs/volume.h"
#include "formats/ntfs/collation.h"

namespace ntfs {

NTFSDriver::NTFSDriver(const MountParameters& parameters)
    : FileSystemDriverWindows(parameters), recordFilter_(parameters.filter) {
  const auto parse = [this](ConstByteSpan sector) {
    return ParseBootSector(sector, SectorSize(), SectorCount());
  };
  // A temporary buffer lives until the whole expression ends, so the span into it stays valid
  // while parse runs.
  const Geometry geometry =
      parse(parameters.firstSector.empty() ? GetBuffer(0, 1).Data() : parameters.firstSector);
  // From here on every buffer is a whole cluster.
  DiscardBuffer(0);
  volume_ = std::make_unique<Volume>(*this, geometry);
}

NTFSDriver::~NTFSDriver() {
  // Members are destroyed after this body, so volume_ still exists during both steps.
  ClearDirectoryCache();
  // Whoever cares about the outcome has flushed already.
  (void)CaptureError([this] { Flush(); });
}

DriveSpace NTFSDriver::GetDriveSize() {
  const Geometry& geometry = volume_->GetGeometry();
  // 1,000 free clusters of 4,096 bytes give 4,096,000 bytes. No quota is applied, hence the same
  // figure for availableBytes.
  const uint64_t freeBytes = volume_->Clusters().CountFree() * geometry.clusterSize;
  return {.totalBytes = geometry.totalSectors * geometry.sectorSize,
          .freeBytes = freeBytes,
          .availableBytes = freeBytes,
          .allocationUnit = geometry.clusterSize};
}

std::u16string NTFSDriver::GetVolumeLabel() {
  return volume_->Label();
}

int NTFSDriver::CompareNames(const file_identifier& first, const file_identifier& second) {
  return ntfs::CompareNames(first.Name(), second.Name(), volume_->Upcase());
}

void NTFSDriver::NormalizeName(std::u16string& name) {
  const std::span<const char16_t> upcase = volume_->Upcase();
  for (char16_t& unit : name) {
    // Units beyond the table stay as they are. The mapping is one unit to one unit, so the length
    // never changes.
    if (unit < upcase.size())
      unit = upcase[unit];
  }
}

void NTFSDriver::IOCTL(ControlRequest& request) {
  auto* option = request.As<HideSystemFilesRequest>();
  if (option == nullptr)
    return FileSystemDriverWindows::IOCTL(request);
  if (option->set)
    hideSystemFiles_ = option->value;
  // Filled in either way, so a request without `set` just queries the setting.
  option->value = hideSystemFiles_;
}

std::unique_ptr<FileSystemDriver::DirectoryObject> NTFSDriver::OpenDir(uint64_t id) {
  return std::make_unique<NTFSDirectory>(*this, id);
}

uint64_t NTFSDriver::RootDirectoryId() {
  return volume_->Records().OpenRecord(kRootRecord)->GetFileReference();
}

NTFSFile* NTFSDriver::FindOpenFile(uint64_t recordNumber) const {
  const auto found = openFiles_.find(recordNumber);
  return found != openFiles_.end() ? found->second : nullptr;
}

Ref<FileSystemMountHandler> CreateNTFSDriver(const MountParameters& parameters) {
  return TryCreateDriver<NTFSDriver>(parameters);
}

}  // namespace ntfs
