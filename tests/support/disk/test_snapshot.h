#pragma once

#include <cstdint>
#include <vector>

#include "fdisk/ver2/snapshot_volume.h"

// A snapshot of another disk. Like a real one it offers announced sectors, here in a shuffled
// order, and offers each again until it has been read.
class TestSnapshot final : public Fdisk::SnapshotVolume {
 public:
  // Offers that percentage of what is announced.
  explicit TestSnapshot(Fdisk::SimpleDisk& disk, uint32_t percentOffered = 0, uint64_t seed = 1);

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override;
  Common::Error ControlRequests(uint32_t /*flags*/) override { return {}; }
  Common::Error SetRequestBitmap(const RequestBitmap& bitmap) override;
  Common::Error GetPendingRequest(PendingRequest& request) override;
  bool DeliversRequests() override { return percentOffered_ != 0; }
  uint32_t GetPreferredSectorsPerBlock() override { return preferredSectorsPerBlock; }
  Common::Error GetOpenFiles(std::span<const uint64_t>& files) override;
  bool BelongsWith(const SnapshotVolume& /*other*/) override { return false; }
  uintptr_t GetSnapshotHandle() override { return 0; }
  bool SupportsExt2Bitmap() override { return false; }
  std::string GetChangeId() override { return {}; }

  // Since the last announcement, with or without a buffer.
  bool WasRead(uint64_t sector) const { return read_.at(sector); }

  std::vector<uint64_t> openFiles;
  uint32_t preferredSectorsPerBlock = 0;

 private:
  Fdisk::SimpleDisk& disk_;
  const uint32_t percentOffered_;
  const uint64_t seed_;
  std::vector<uint64_t> offers_;
  std::vector<bool> read_;  // By sector, since the announcement.
};
