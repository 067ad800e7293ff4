// Uses the items of an opened disk image in every way that reads them. Errors are ignored.
#pragma once

#include <algorithm>

#include "resizer/backup/image_reader.h"
#include "support/disk/test_disk.h"
#include "support/image/test_image.h"

namespace use_image {

using namespace resizer;

inline constexpr uint64_t kMostBytes = 256 * kKiB;

inline void ReadBothEnds(Fdisk::SimpleDisk& disk) {
  // The cap is in bytes, so 512-byte blocks give at most 512 of them and 4096-byte blocks 64. As
  // count never exceeds the sector count, the start of the read at the end cannot wrap below zero;
  // a small disk is read whole both times.
  const uint64_t count = std::min(disk.GetSectorCount(), kMostBytes / disk.GetBlockSize());
  // Shared by all three reads. The last one starts at sector 5 even on a shorter disk, so it may
  // reach past the end.
  Bytes data(count * disk.GetBlockSize());
  (void)disk.ReadSectors(0, data);
  (void)disk.ReadSectors(disk.GetSectorCount() - count, data);
  (void)disk.ReadSectors(5,
                         ByteSpan(data).first(std::min<uint64_t>(count, 3) * disk.GetBlockSize()));
}

inline void UsePartition(BackupImageReader& reader, uint32_t index) {
  std::vector<PartitionBootEntry> entries;
  (void)reader.GetPartitionBootEntries(index, entries);
  (void)reader.CacheFSMetadata({&index, 1});
  // The layout that a restore would give a target of twice the size.
  PartitionInformation stored;
  PartitionImageParameters image;
  if (!reader.GetPartitionImageParameters(index, stored, image)) {
    // The extra sector keeps the disk from being empty when the stored size is zero: 0 sectors
    // give 1, 100 give 201, and 1000 hit the cap and give 513.
    TestDisk disk(std::min<uint64_t>(2 * stored.partitionSectors, kMostBytes / 512) + 1);
    PartitionInformation target = PlacementOn(disk);
    (void)reader.CalculatePartitionParameters(index, target, {});
  }
  std::unique_ptr<VirtualPartitionImage> partition;
  // True means an error, so the calls below run only on a partition that opened.
  if (reader.GetVirtualPartition(index, partition, /*preload=*/true)) {
    return;
  }
  ReadBothEnds(*partition);
  partition->GetPhysicalLocation(7);
  partition->AdviseSequential(3, 100);
}

inline void UseItem(BackupImageReader& reader, uint32_t index) {
  std::string text;
  (void)reader.IndexToStrid(index, text);
  (void)reader.GetMetaInformation(index, text);
  (void)reader.GetImageChangesId(index, text);
  reader.EnsurePitExists(index);
  HardDiskDescription diskDescription;
  VolumeGroupDescription group;
  ExtraFileDescription extra;
  Region map;
  (void)reader.GetHardDiskImageParameters(index, diskDescription, map);
  (void)reader.GetVolumeGroupParameters(index, group);
  (void)reader.GetExtraFileImageParameters(index, extra, map);
  if (const auto disk = reader.OpenHardDisk(index)) {
    ReadBothEnds(*disk);
    // 2^33 sectors, or 4 TiB at 512 bytes each.
    TestDisk target(uint64_t{1} << 33);
    (void)reader.CopyHardDisk(index, target, nullptr, nullptr, nullptr);
  }
  if (const auto file = reader.OpenExtraFile(index)) {
    Bytes data(kMostBytes);
    file->Read(data);
  }
  // Only these calls depend on the item's type; those above are made on every item, whatever it
  // is.
  if (reader.GetItemType(index) == ImageItemType::Partition) {
    UsePartition(reader, index);
  }
}

}  // namespace use_image
