// A host of the shipped DLL with the driver stand-in beside it, and the archive that it mounts and
// saves into. Expected contents come from the test's own model of each point.
#pragma once

#include <memory>
#include <string>

#include "support/driver/driver_stand_in.h"
#include "support/driver/library.h"
#include "support/image/test_backup.h"

class Host : public Library {
 public:
  // The archive lies in a folder of its own, or in `folder` when that is given.
  explicit Host(const BackupOptions& options, const std::string& folder = {});
  ~Host();

  // The volume library is the stand-in, and each volume that it opens is the image file `image`.
  void PutVolumeLibraryOn(const std::string& image);

  // The archive "arch.kov" in `folder`, with `disk` as the partition of its first point; answers
  // the partition's id.
  uint32_t BackUp(Fdisk::SimpleDisk& disk);
  std::unique_ptr<rio_dir> ArchiveDir() const;
  // Read in this process, without the DLL.
  uint32_t ItemCount() const;

  // The location of an archive on the volume of PutVolumeLibraryOn.
  static constexpr const wchar_t* kRawVolume = L"\\Device\\HarddiskVolume77";

  // Answers the new device, or 0 with the status in `status`. Without a location the archive's
  // files are named by their whole paths; with one, by their names on that volume.
  uint32_t Mount(uint32_t volumeId, uint32_t& status, const wchar_t* location = nullptr);
  // The same for a mount that must succeed.
  uint32_t Mount(uint32_t volumeId);
  // What the driver serves for the device. An archive on a raw volume is read from `rawVolume`.
  Bytes Content(uint32_t device, Fdisk::SimpleDisk* rawVolume = nullptr);
  // Writes the sectors in which `content` differs, as a host would.
  void ChangeTo(uint32_t device, ConstByteSpan content);
  uint32_t Save(uint32_t device);

  const wchar_t* Password() const;

  BackupOptions options;

 private:
  TempDir ownFolder_;

 public:
  const std::string folder;
  DriverStandIn driver{Module()};
};

// Disk contents that differ from `content` in a few seeded runs of sectors, some at its ends.
Bytes ChangedSectors(ConstByteSpan content, uint64_t seed);
