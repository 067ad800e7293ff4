#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fdisk/ver2/change_block_tracker.h"
#include "fdisk/ver2/simple_disk.h"

namespace Fdisk {

enum class DiskError : uint32_t {
  SnapshotHandleNotSupported = 0x102002,
  Ext2BitmapNotSupported = 0x10200a,
  VssParametersNotSupported = 0x10200b,
  ChangeTrackingNotSupported = 0x10200c,
  InternalPathNotSupported = 0x10200e,
  VolumeListNotSupported = 0x102010,
};

// A point-in-time view of a volume. A real snapshot has to preserve sectors that the live volume
// overwrites, so it may ask its reader to take those first.
class SnapshotVolume : public SimpleDisk, public ChangeBlockTracker {
 public:
  // For ControlRequests: forget the request bitmap, a new one follows.
  static constexpr uint32_t kResetRequests = 0x40;

  // The sectors that the reader is going to read.
  struct RequestBitmap {
    uint32_t originSector = 0;  // The first sector that bit 0 covers.
    uint32_t sectorsPerBit = 0;
    uint64_t bitCount = 0;
    ConstByteSpan bits;  // Empty: no bitmap.
  };

  struct PendingRequest {
    SnapshotVolume* volume = nullptr;  // Null: nothing is pending.
    uint64_t position = UINT64_MAX;
  };

  // Tells the volume which stage its reader has reached.
  [[nodiscard]] virtual Common::Error ControlRequests(uint32_t flags) = 0;
  [[nodiscard]] virtual Common::Error SetRequestBitmap(const RequestBitmap& bitmap) = 0;
  // The sector that this volume, or another of its set, wants read next.
  [[nodiscard]] virtual Common::Error GetPendingRequest(PendingRequest& request) = 0;
  // Whether GetPendingRequest can ever name a volume.
  virtual bool DeliversRequests() = 0;
  virtual uint32_t GetPreferredSectorsPerBlock() = 0;
  // The files that were open when the snapshot was taken. The volume owns the array.
  [[nodiscard]] virtual Common::Error GetOpenFiles(std::span<const uint64_t>& files) = 0;
  // Whether both volumes were captured together and have to be backed up as a group.
  virtual bool BelongsWith(const SnapshotVolume& other) = 0;
  virtual uintptr_t GetSnapshotHandle() = 0;
  virtual bool SupportsExt2Bitmap() = 0;

  // Optional abilities. Each default fails with its own DiskError and leaves its arguments alone.
  [[nodiscard]] virtual Common::Error SetSnapshotHandle(uintptr_t handle);
  [[nodiscard]] virtual Common::Error SetVssParams(ConstByteSpan parameters);
  [[nodiscard]] virtual Common::Error GetInternalPath(std::u16string& path);
  [[nodiscard]] virtual Common::Error CollectExt2Bitmap(Bytes& bitmap);
  [[nodiscard]] virtual Common::Error GetVolumeList(std::vector<SnapshotVolume*>& volumes);
  [[nodiscard]] Common::Error GetChangedSectors(std::string_view sinceChangeId, SectorRegion range,
                                                SectorRegions& changed) override;

 protected:
  using SimpleDisk::SimpleDisk;
};

}  // namespace Fdisk
