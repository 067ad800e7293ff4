/*
 * Stores a whole disk as one partition through the image builder and opens the archive again for
 * reading. A backup runs in a fixed order: the archive is opened, its parameters and password are
 * set, the volume is described and added, and the commit ends it. Check turns returned errors into
 * exceptions, so a failed step skips the rest.
 */
#include "support/image/test_backup.h"

#include <algorithm>

#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"

using namespace resizer;

namespace {

void Check(const Common::Error& error) {
  if (error) {
    throw error;
  }
}

uint32_t BackUp(Fdisk::SimpleDisk& disk, std::unique_ptr<rio_file> archive,
                const BackupOptions& options) {
  const auto builder = OpenBuilder(std::move(archive), options);
  builder->AddPartitionFromDisk(/*id=*/1, DescribeVolume(disk), options.volume, false);
  Check(builder->CommitBackup());
  // The partition is the last item once the commit is done, so its index is the count less one: 5
  // items give index 4.
  return dynamic_cast<ImageList&>(*builder).ItemCount() - 1;
}

}  // namespace

PartitionInformation DescribeVolume(Fdisk::SimpleDisk& disk) {
  RegisterNoFSProcessor();
  PartitionInformation record = PlacementOn(disk);
  // Only types with a registered processor become candidates for the check below, so the result
  // depends on what the test registered before this call.
  for (const FSType type : {FSType::NTFS, FSType::ReFS, FSType::FAT16, FSType::FAT32}) {
    record.candidateTypes |= HasFSProcessor(type) ? FSTypeBit(type) : 0;
  }
  // Damage is caught and kept in the record instead of thrown, so a broken volume can still be
  // backed up.
  if (const Common::Error damage = CatchErrors([&] { CheckFileSystem(record); })) {
    record.status = damage;
  }
  record.candidateTypes = 0;
  return record;
}

std::unique_ptr<BackupImageBuilder> OpenBuilder(std::unique_ptr<rio_file> archive,
                                                const BackupOptions& options,
                                                std::unique_ptr<rio_file> journal) {
  std::unique_ptr<BackupImageBuilder> builder;
  Check(CreateBackupImageBuilder(std::move(archive), std::move(journal), builder));
  builder->SetParameters(options.parameters);
  // Without a password an encrypted archive is returned still locked.
  if (options.password.empty()) {
    return builder;
  }
  if (builder->IsEncrypted()) {
    Check(Crypto::SetPassword(*builder, options.password));
  } else {
    const std::u16string_view password = options.password;
    Check(builder->SetEncryptionParameters(
        {.algorithm = options.algorithm, .recipients = {{{}, password}}}));
  }
  return builder;
}

std::unique_ptr<BackupImageReader> OpenBackup(rio_dir& dir, std::u16string_view name,
                                              const BackupOptions& options) {
  std::unique_ptr<BackupImageReader> reader = OpenImage(OpenArchive(options.kind, dir, name));
  if (!options.password.empty()) {
    Check(Crypto::SetPassword(*reader, options.password));
  }
  return reader;
}

uint32_t BackUpToNewArchive(Fdisk::SimpleDisk& disk, rio_dir& dir, std::u16string_view name,
                            const BackupOptions& options) {
  return BackUp(disk, CreateArchive(options.kind, dir, name, options.space), options);
}

uint32_t BackUpToArchive(Fdisk::SimpleDisk& disk, rio_dir& dir, std::u16string_view name,
                         const BackupOptions& options) {
  return BackUp(disk, AppendToArchive(options.kind, dir, name, options.space), options);
}

// Neighbouring changed sectors join into one region: if sectors 1, 2 and 4 differ, the regions are
// {1, 2} and {4, 1}. `after` must be at least as long as `before`; a partial sector at the end is
// not compared.
TestTracker::TestTracker(ConstByteSpan before, ConstByteSpan after, uint32_t sectorSize) {
  for (uint64_t sector = 0; sector < before.size() / sectorSize; ++sector) {
    if (EqualBytes(before.subspan(sector * sectorSize, sectorSize),
                   after.subspan(sector * sectorSize, sectorSize))) {
      continue;
    }
    if (regions.empty() || regions.back().End() != sector) {
      regions.push_back({sector, 0});
    }
    ++regions.back().count;
  }
}

Common::Error TestTracker::GetChangedSectors(std::string_view /*sinceChangeId*/,
                                             Fdisk::SectorRegion range,
                                             Fdisk::SectorRegions& changed) {
  // Each region is cut to the range: {1, 2} asked for {2, 5} gives first 2 and end 3, so {2, 1}.
  // Regions outside the range give nothing.
  for (const Fdisk::SectorRegion& region : regions) {
    const uint64_t first = std::max(region.first, range.first);
    const uint64_t end = std::min(region.End(), range.End());
    if (first < end) {
      changed.push_back({first, end - first});
    }
  }
  return {};
}

void TestHashStorage::StoreBlocks(std::span<const BlockReference> blocks) {
  const std::lock_guard lock(mutex_);
  for (const BlockReference& block : blocks) {
    // Here `destination` is the source of the bytes. A digest stored again replaces its earlier
    // content.
    data[block.digest].assign(block.destination, block.destination + block.size);
  }
}
