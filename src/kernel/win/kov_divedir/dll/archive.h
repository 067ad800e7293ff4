// The archive's side of a mount and of a save. Failures are thrown. A null password means that the
// host gave none.
#pragma once

#include <span>

#include "file/windows/handle.h"
#include "kernel/win/kov_divedir/dll/mounted_item_file.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/reader.h"

class BackupImageReader;

namespace Kernel::KovDivedir::Dll {

// What the mount of one volume hands on: the changes file for the driver, and the file beside it
// that tells a later save which partition was mounted.
struct PreparedVolume {
  UniqueHandle changesFile;  // Inheritable.
  MountedItemFile mountedItem;
  // Set when a save of the disk may need what it cannot have, though the disk reads: some of the
  // partition's data lies in a volume of the archive that is not at hand, the next volume of a
  // volume set or split container would have a name that Windows could not make, or the append
  // would refuse the archive as it stands (a volume cut short or damaged, a format that takes no
  // append).
  Common::Error unsavable;
};

// Lives for one call of an export.
class Archive {
 public:
  // A location that is no directory is opened as a raw volume.
  explicit Archive(const ArchiveSpec& spec);

  // Answers, for each volume, an inheritable handle to a sealed changes file that holds what the
  // fix-up after restore wrote, and that vanishes with its last handle. With a password, `key`
  // receives the archive key; without one, a `key` that is not empty opens the archive.
  std::vector<PreparedVolume> PrepareForMounting(const std::u16string& workingDirectory,
                                                 const char16_t* password, Crypto::ArchiveKey& key,
                                                 std::span<const uint32_t> volumeIds);

  // Adds a backup point with the volume as the changes file shows it, behind the point that holds
  // the partition with the string id that was mounted as `volumeId`, wherever it stands now.
  void FinalizeVolumeMounting(uint32_t volumeId, const std::string& mountedStrid,
                              std::unique_ptr<rio_file> changesFile, const char16_t* password);

 private:
  ArchiveSpec InitializeParametersForSerialization(ArchiveSpec spec);
  std::unique_ptr<BackupImageReader> CreateReader(bool forMount) const;
  std::vector<PreparedVolume> TryPrepareForMounting(const std::u16string& workingDirectory,
                                                    const char16_t* password,
                                                    Crypto::ArchiveKey& key,
                                                    std::span<const uint32_t> volumeIds);
  PreparedVolume PrepareVolume(BackupImageReader& reader, uint32_t volumeId,
                               const std::u16string& changesFileName);

  std::unique_ptr<Fdisk::SimpleDisk> volume_;
  Mount::ArchiveParameters parameters_;
  Mount::ArchiveSource source_;
};

// Saves a changes file that the driver handed back into the archive that it names. Saves run one
// at a time.
void SaveVolumeChanges(UniqueHandle changesFile, const char16_t* password);

}  // namespace Kernel::KovDivedir::Dll
