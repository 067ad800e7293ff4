/*
 * Presents a disk, or one partition of it, as a snapshot volume by passing reads straight through
 * with the sector moved by a fixed offset. Questions about changed sectors go to the tracker if
 * one was given, and pending requests and open files are reported as none.
 */
#include "resizer/backup/snapshot_emulation.h"

#include "resizer/library/errors.h"

namespace resizer {
namespace {

Fdisk::SimpleDisk& DriveOf(const PartitionInformation& partition) {
  if (partition.drive == nullptr) {
    throw InternalError("drive not specified");
  }
  return *partition.drive;
}

}  // namespace

// DriveOf runs for the base class first, so a missing drive throws before disk_ is bound. For a
// partition starting at sector 2048, volume sector 5 is disk sector 2053.
SnapshotEmulation::SnapshotEmulation(const PartitionInformation& partition)
    : SnapshotVolume(DriveOf(partition).GetBlockSize(), partition.partitionSectors - 1,
                     DriveOf(partition).GetGeometry()),
      disk_(*partition.drive),
      sectorOffset_(partition.startSector) {}

SnapshotEmulation::SnapshotEmulation(Fdisk::SimpleDisk& disk, Fdisk::ChangeBlockTracker* tracker)
    : SnapshotVolume(disk.GetBlockSize(), disk.GetLastSector(), disk.GetGeometry()),
      disk_(disk),
      tracker_(tracker) {}

Common::Error SnapshotEmulation::IoOp(Fdisk::IoOperation operation, uint64_t firstSector,
                                      void* buffer, uint32_t count) {
  if (operation != Fdisk::IoOperation::Read) {
    throw InternalError("only read is supported");
  }
  if (buffer == nullptr) {
    // A read without a buffer succeeds without touching the disk.
    return {};
  }
  return disk_.IoOp(operation, firstSector + sectorOffset_, buffer, count);
}

std::string SnapshotEmulation::GetChangeId() {
  return tracker_ != nullptr ? tracker_->GetChangeId() : std::string();
}

Common::Error SnapshotEmulation::GetChangedSectors(std::string_view sinceChangeId,
                                                   Fdisk::SectorRegion range,
                                                   Fdisk::SectorRegions& changed) {
  // Without a tracker the base class answers.
  if (tracker_ == nullptr) {
    return SnapshotVolume::GetChangedSectors(sinceChangeId, range, changed);
  }
  return tracker_->GetChangedSectors(sinceChangeId, range, changed);
}

Common::Error SnapshotEmulation::GetPendingRequest(PendingRequest& request) {
  // Reset, so that nothing from the caller's earlier use remains.
  request = {};
  return {};
}

Common::Error SnapshotEmulation::GetOpenFiles(std::span<const uint64_t>& files) {
  files = {};
  return {};
}

}  // namespace resizer
