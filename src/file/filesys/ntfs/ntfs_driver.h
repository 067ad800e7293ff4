// The NTFS driver. docs/ntfs-driver.md explains how its parts fit together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/filesys.h"

namespace ntfs {

class NTFSFile;
class Volume;

// Brings all attributes of a file except its content into the buffer cache.
struct PreloadAttributesRequest : ControlRecord<"IBSI"> {};

class NTFSDriver final : public FileSystemDriverWindows {
 public:
  // The filter selects records of the MFT.
  explicit NTFSDriver(const MountParameters& parameters);
  ~NTFSDriver() override;

  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override;
  int CompareNames(const file_identifier& first, const file_identifier& second) override;
  void NormalizeName(std::u16string& name) override;
  void IOCTL(ControlRequest& request) override;
  bool CanBackup() override { return true; }
  bool CanRestore() override { return true; }
  std::string_view FSType() override { return "NTFS"; }

  // Directories other than the root go by their file reference.
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  uint64_t RootDirectoryId() override;

  Volume& GetVolume() const { return *volume_; }
  bool HidesSystemFiles() const { return hideSystemFiles_; }
  bool IsRecordHidden(uint64_t recordNumber) const {
    return !recordFilter_.IsEmpty() && !recordFilter_.Test(recordNumber);
  }

  // The files that are open, by record number. They enter and remove themselves.
  NTFSFile* FindOpenFile(uint64_t recordNumber) const;
  void RegisterOpenFile(uint64_t recordNumber, NTFSFile& file) { openFiles_[recordNumber] = &file; }
  void UnregisterOpenFile(uint64_t recordNumber) { openFiles_.erase(recordNumber); }

 private:
  std::unique_ptr<Volume> volume_;
  const AllocationFilter recordFilter_;
  std::map<uint64_t, NTFSFile*> openFiles_;
  bool hideSystemFiles_ = true;
};

// Null when the volume is not a usable NTFS volume.
Ref<FileSystemMountHandler> CreateNTFSDriver(const MountParameters& parameters);

}  // namespace ntfs
