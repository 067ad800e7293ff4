// An archived partition as a writable disk whose writes go to a changes file.
#pragma once

#include "fdisk/ver2/change_block_tracker.h"
#include "fdisk/ver2/simple_disk.h"
#include "kernel/win/kov_divedir/mount/changed_region_storage.h"

namespace Kernel::KovDivedir {
namespace Mount {

// The disk has `sizeLimit` sectors; those that the source lacks read as zeros. A flush seals the
// changes file. So does destruction, which cannot report a failure.
class SimpleDiskRedirector : public ChangedRegionStorage, public Fdisk::SimpleDisk {
 public:
  ~SimpleDiskRedirector() override;

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;

 protected:
  SimpleDiskRedirector(std::unique_ptr<Fdisk::SimpleDisk> source,
                       std::unique_ptr<rio_file> changesFile, uint64_t sizeLimit, Start start);

 private:
  Common::Error ReadSource(uint64_t firstSector, ByteSpan buffer) override;

  std::unique_ptr<Fdisk::SimpleDisk> source_;
};

// Over a changes file that holds only its parameter record.
class SimpleDiskRedirectorToCreate final : public SimpleDiskRedirector {
 public:
  SimpleDiskRedirectorToCreate(std::unique_ptr<Fdisk::SimpleDisk> source,
                               std::unique_ptr<rio_file> changesFile, uint64_t sizeLimit)
      : SimpleDiskRedirector(std::move(source), std::move(changesFile), sizeLimit, Start::New) {}
};

// Over a sealed changes file.
class ExistingSimpleDiskRedirector : public SimpleDiskRedirector {
 public:
  ExistingSimpleDiskRedirector(std::unique_ptr<Fdisk::SimpleDisk> source,
                               std::unique_ptr<rio_file> changesFile, uint64_t sizeLimit)
      : SimpleDiskRedirector(std::move(source), std::move(changesFile), sizeLimit,
                             Start::Existing) {}
};

}  // namespace Mount

namespace Dll {

// The edited partition as a save reads it: its sectors, and which of them changed.
class ChangedRegionAccessor final : public Mount::ExistingSimpleDiskRedirector,
                                    public Fdisk::ChangeBlockTracker {
 public:
  using ExistingSimpleDiskRedirector::ExistingSimpleDiskRedirector;

  std::string GetChangeId() override { return {}; }
  // Regions that touch stay apart.
  Common::Error GetChangedSectors(std::string_view sinceChangeId, Fdisk::SectorRegion range,
                                  Fdisk::SectorRegions& changed) override;
};

}  // namespace Dll
}  // namespace Kernel::KovDivedir
