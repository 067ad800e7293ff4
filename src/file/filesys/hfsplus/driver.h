#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file/filesys/filesys.h"
#include "file/filesys/hfsplus/file_object.h"
#include "file/filesys/hfsplus/metadata.h"

namespace hfsplus {

// Reads and writes HFS+ and HFSX volumes. Construction mounts and destruction unmounts; a mount
// that changes nothing writes nothing. A filter in the parameters is taken as the volume's
// allocation bitmap and makes the mount read-only.
class HFSPlusDriver final : public FileSystemDriverPosix {
 public:
  explicit HFSPlusDriver(const MountParameters& parameters);
  ~HFSPlusDriver() override;

  void Flush() override;
  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override;
  bool CanBackup() override { return true; }
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override { return "HFS+"; }
  uint64_t RootDirectoryId() override { return kRootFolderId; }

 private:
  HFSPlusMetadata metadata_;
  OpenedFiles opened_;
};

// Null when the volume is not a sound HFS+ or HFSX volume.
Ref<FileSystemMountHandler> CreateHFSPlusDriver(const MountParameters& parameters);

}  // namespace hfsplus
