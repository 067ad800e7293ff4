#pragma once

#include "fdisk/ver2/snapshot_volume.h"
#include "resizer/generic/partition_information.h"

namespace resizer {

// A snapshot volume over a disk that does not change by itself: a read-only window with nothing to
// preserve. The disk and the tracker are borrowed.
class SnapshotEmulation final : public Fdisk::SnapshotVolume {
 public:
  explicit SnapshotEmulation(const PartitionInformation& partition);
  SnapshotEmulation(Fdisk::SimpleDisk& disk, Fdisk::ChangeBlockTracker* tracker);

  // Throws for anything but a read.
  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;

  std::string GetChangeId() override;
  Common::Error GetChangedSectors(std::string_view sinceChangeId, Fdisk::SectorRegion range,
                                  Fdisk::SectorRegions& changed) override;

  Common::Error ControlRequests(uint32_t /*flags*/) override { return {}; }
  Common::Error SetRequestBitmap(const RequestBitmap& /*bitmap*/) override { return {}; }
  Common::Error GetPendingRequest(PendingRequest& request) override;
  bool DeliversRequests() override { return false; }
  uint32_t GetPreferredSectorsPerBlock() override { return 1; }
  Common::Error GetOpenFiles(std::span<const uint64_t>& files) override;
  bool BelongsWith(const SnapshotVolume& /*other*/) override { return false; }
  uintptr_t GetSnapshotHandle() override { return 0; }
  bool SupportsExt2Bitmap() override { return false; }

 private:
  Fdisk::SimpleDisk& disk_;
  Fdisk::ChangeBlockTracker* const tracker_ = nullptr;
  const uint64_t sectorOffset_ = 0;
};

}  // namespace resizer
