#pragma once

#include <map>

#include "fdisk/ver2/simple_disk.h"
#include "support/driver/driver_stand_in.h"

class BackupImageReader;

// The disk that the driver presents for a device: the sectors in its changes file, over the
// archived partition, which it opens with the names in that file and the key of the mount request.
// Destroy it before the device is dismounted; that seals the changes file and closes the archive.
class MountedDisk : public Fdisk::SimpleDisk {
 public:
  // The names of an archive on a raw volume are looked up in `rawVolumeCopy`, a Windows folder.
  explicit MountedDisk(const DriverStandIn::Device& device,
                       const std::u16string& rawVolumeCopy = {});
  // The names of an archive on a raw volume are looked up on `rawVolume` itself, through this
  // library's file-system drivers.
  MountedDisk(const DriverStandIn::Device& device, Fdisk::SimpleDisk& rawVolume);
  ~MountedDisk() override;

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;

  Bytes Content();
  // Writes the sectors in which `content` differs from the disk.
  void ChangeTo(ConstByteSpan content);

 private:
  MountedDisk(const DriverStandIn::Device& device, const std::u16string& rawVolumeCopy,
              Fdisk::SimpleDisk* rawVolume);
  void OpenArchive(ByteView parameters, ConstByteSpan key, const std::u16string& rawVolumeCopy,
                   Fdisk::SimpleDisk* rawVolume);
  void WriteSector(uint64_t sector, ConstByteSpan data);
  Bytes ReadAt(uint64_t offset, size_t size);
  void WriteAt(uint64_t offset, ConstByteSpan data);

  HANDLE file_;
  uint64_t dataEnd_ = 0;
  // Where in the file each changed sector lies.
  std::map<uint64_t, uint64_t> changed_;
  std::unique_ptr<BackupImageReader> reader_;
  std::unique_ptr<Fdisk::SimpleDisk> archived_;
};
