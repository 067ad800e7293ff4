// Backs disks up with the image builder. Failures are thrown. The caller registers the processors
// of the file systems that it wants recognised; other volumes are stored sector by sector.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "resizer/backup/builder/image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/undedup.h"
#include "support/archive/new_archive.h"
#include "support/image/test_image.h"

struct BackupOptions {
  ArchiveKind kind = ArchiveKind::VolumeSet;
  std::u16string password;  // Empty for a plain archive.
  Crypto::Algorithm algorithm = Crypto::Algorithm::Aes256;
  backupmedia::FileSpaceParams space;
  BackupImageBuilder::Parameters parameters;
  resizer::VolumeDescription volume;
};

// The record of the volume that fills the disk. Damage is left in its status.
PartitionInformation DescribeVolume(Fdisk::SimpleDisk& disk);

// Encrypts a new image if the options have a password, and unlocks an existing one with it.
std::unique_ptr<BackupImageBuilder> OpenBuilder(std::unique_ptr<rio_file> archive,
                                                const BackupOptions& options = {},
                                                std::unique_ptr<rio_file> journal = nullptr);
std::unique_ptr<BackupImageReader> OpenBackup(rio_dir& dir, std::u16string_view name,
                                              const BackupOptions& options = {});

// Both store the disk as the one partition of a point, and return the index of that partition.
uint32_t BackUpToNewArchive(Fdisk::SimpleDisk& disk, rio_dir& dir, std::u16string_view name,
                            const BackupOptions& options = {});
uint32_t BackUpToArchive(Fdisk::SimpleDisk& disk, rio_dir& dir, std::u16string_view name,
                         const BackupOptions& options = {});

// Reports the same regions, whatever state it is asked about.
class TestTracker : public Fdisk::ChangeBlockTracker {
 public:
  TestTracker() = default;
  // Reports the sectors in which the two differ.
  TestTracker(ConstByteSpan before, ConstByteSpan after, uint32_t sectorSize = 512);

  std::string GetChangeId() override { return id; }
  Common::Error GetChangedSectors(std::string_view sinceChangeId, Fdisk::SectorRegion range,
                                  Fdisk::SectorRegions& changed) override;

  std::string id;
  Fdisk::SectorRegions regions;
};

// Both sides of a deduplication store in memory.
class TestHashStorage : public resizer::HashStorage, public TestDedupSource {
 public:
  void StoreBlocks(std::span<const resizer::BlockReference> blocks) override;
  void Flush() override { ++flushes; }

  uint32_t flushes = 0;

 private:
  std::mutex mutex_;
};
