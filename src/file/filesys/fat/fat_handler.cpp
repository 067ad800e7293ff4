/*
 * Reads, searches and changes the entries of the active FAT through buffers obtained from the
 * driver. Create picks the handler for the volume's type: one keeps the whole FAT12 table, the
 * other moves a small window over a FAT16 or FAT32 table. The second also remembers sectors whose
 * entries all lead to the next cluster; ReadRun learns them, ReadRun and FindFreeRun then pass
 * over them without reading, and SetEntry forgets the sector it changes.
 */
#include "file/filesys/fat/fat_handler.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "file/filesys/buffer.h"
#include "file/filesys/fat/sequential_sector_set.h"

namespace {

using Buffer = FileSystemDriver::Buffer;
using fat::kFirstCluster;
using fat::kFreeCluster;

// A FAT12 table is at most 6 KiB and its entries straddle sectors, so it is held whole.
class FAT12Handler final : public FATDriver::FATHandler {
 public:
  explicit FAT12Handler(FATDriver& driver) : driver_(driver), geometry_(driver.Geometry()) {}

  // Follows the chain while entries point to their direct neighbour. If 5 leads to 6, 6 to 7 and 7
  // to 20, a call with next = 5 gives start 5, end 8 and next 20. The value that ends a chain also
  // lands in next, and the following call returns false for it.
  bool ReadRun(ClusterRun& run) override {
    if (!geometry_.IsValidCluster(run.next)) {
      return false;
    }
    ClusterRun found{run.next, run.next, run.next};
    do {
      found.next = Entry(found.end++);
    } while (found.next == found.end && geometry_.IsValidCluster(found.end));
    run = found;
    return true;
  }

  bool FindFreeRun(ClusterRun& run) override {
    uint32_t cluster = run.next;
    // Counting down from clusterCount bounds the search to one round, wherever it starts.
    for (uint32_t left = geometry_.clusterCount; left != 0; --left, ++cluster) {
      if (!geometry_.IsValidCluster(cluster)) {
        cluster = kFirstCluster;
      }
      if (Entry(cluster) == kFreeCluster) {
        run.start = cluster;
        do {
          ++cluster;
        } while (geometry_.IsValidCluster(cluster) && Entry(cluster) == kFreeCluster);
        run.end = cluster;
        // The cluster at the end of the run was just seen in use or does not exist, so the hint
        // skips it. The hint may equal EndCluster, which the next search turns into the first
        // cluster.
        run.next = std::min(cluster + 1, geometry_.EndCluster());
        return true;
      }
    }
    return false;
  }

  void SetEntry(uint32_t cluster, uint32_t value) override {
    const Buffer& table = GetFAT();
    table.PrepareToWrite();
    // Two neighbouring entries share a byte, so the new value has to be merged into the table's
    // present contents.
    fat::WriteFat12Entry(table.MutableView(), cluster, value);
    table.MarkDirty();
  }

  uint32_t CountFreeClusters() override {
    uint32_t count = 0;
    for (uint32_t cluster = kFirstCluster; cluster < geometry_.EndCluster(); ++cluster) {
      count += Entry(cluster) == kFreeCluster ? 1 : 0;
    }
    return count;
  }

 private:
  uint32_t Entry(uint32_t cluster) { return fat::ReadFat12Entry(GetFAT().View(), cluster); }

  const Buffer& GetFAT() {
    if (!table_) {
      // An entry begins at byte cluster * 3 / 2 and reaches into the next one. With a last cluster
      // of 2848 the last byte is 4273, which lies in the ninth 512-byte sector, so 9 sectors are
      // fetched.
      const uint32_t lastByte = (geometry_.EndCluster() - 1) * 3 / 2 + 1;
      table_ = driver_.GetBuffer(geometry_.activeFatStart, lastByte / geometry_.sectorSize + 1);
    }
    return table_;
  }

  FATDriver& driver_;
  const FATGeometry& geometry_;
  Buffer table_;
};

// FAT16 and FAT32. The table is reached through a window of a few sectors, and no run crosses a
// sector of it.
template <class Value, uint32_t kMask>
class FATXXHandler final : public FATDriver::FATHandler {
  using Stored = std::conditional_t<sizeof(Value) == sizeof(le16), le16, le32>;

 public:
  explicit FATXXHandler(FATDriver& driver)
      : driver_(driver),
        geometry_(driver.Geometry()),
        entriesPerSector_(geometry_.sectorSize / sizeof(Stored)) {}

  bool ReadRun(ClusterRun& run) override {
    const uint32_t start = run.next;
    if (!geometry_.IsValidCluster(start)) {
      return false;
    }
    const uint32_t sector = start / entriesPerSector_;
    const uint32_t sectorEnd = SectorEnd(start);
    // A known sector is answered without moving the window. With 256 entries per sector and sector
    // 1 in the set, next = 300 gives the run 300 to 512, and next becomes 512.
    if (sequential_.Contains(sector)) {
      run = {start, sectorEnd, sectorEnd};
      return true;
    }
    MoveWindowTo(start);
    run = {start, start, start};
    do {
      run.next = Entry(run.end++);
    } while (run.next == run.end && run.end < sectorEnd);
    // The length matches only if the run began at the sector's first entry and reached its last.
    // Sector 0 never qualifies, since its first entries belong to no cluster. Contains was false
    // above, so the key is new, as Insert demands.
    if (run.Length() == entriesPerSector_ && run.next == run.end) {
      sequential_.Insert(sector);
    }
    return true;
  }

  bool FindFreeRun(ClusterRun& run) override {
    uint32_t from = run.next;
    for (uint32_t left = geometry_.clusterCount; left != 0;) {
      if (!geometry_.IsValidCluster(from)) {
        from = kFirstCluster;
      }
      // After wrapping round, `left` stops the search at the cluster where it began, even in the
      // middle of a sector.
      const uint32_t limit = std::min(SectorEnd(from), from + left);
      // In a sequential sector each entry names a following cluster, so none of them is free.
      if (!sequential_.Contains(from / entriesPerSector_)) {
        MoveWindowTo(from);
        if (const uint32_t start = Skip(from, limit, /*free=*/false); start != limit) {
          const uint32_t end = Skip(start, limit, /*free=*/true);
          // If 12 to 14 are free, 15 to 19 in use and 20 free, the run is 12 to 15 and the hint is
          // 20. Without another free cluster before the limit, the hint is the limit itself.
          run = {start, end, Skip(end, limit, /*free=*/false)};
          return true;
        }
      }
      left -= limit - from;
      from = limit;
    }
    return false;
  }

  void SetEntry(uint32_t cluster, uint32_t value) override {
    MoveWindowTo(cluster);
    // The new value may break the sequence, and a stale member would make ReadRun report links
    // that no longer exist. ReadRun adds the sector again if it finds it sequential later.
    sequential_.Remove(cluster / entriesPerSector_);
    window_.Write(WindowOffset(cluster), Stored(static_cast<Value>(value & kMask)));
  }

  uint32_t CountFreeClusters() override {
    uint32_t count = 0;
    for (uint32_t cluster = kFirstCluster; cluster < geometry_.EndCluster();) {
      MoveWindowTo(cluster);
      // One window move per sector is enough, because a window consists of whole sectors.
      for (const uint32_t end = SectorEnd(cluster); cluster < end; ++cluster) {
        count += Entry(cluster) == kFreeCluster ? 1 : 0;
      }
    }
    return count;
  }

 private:
  static constexpr uint64_t kWindowSectors = 8;

  // One past the last valid cluster whose entry lies in the same sector.
  uint32_t SectorEnd(uint32_t cluster) const {
    return std::min((cluster / entriesPerSector_ + 1) * entriesPerSector_, geometry_.EndCluster());
  }

  // Windows are aligned on the volume, not within the FAT.
  void MoveWindowTo(uint32_t cluster) {
    const uint64_t fatStart = geometry_.activeFatStart;
    const uint64_t aligned = AlignDown(fatStart + cluster / entriesPerSector_, kWindowSectors);
    // The first and last windows are clipped to the FAT. If it starts at sector 6, its sector 0
    // gives a window of sectors 6 and 7, and its sector 3 gives one that starts at sector 8, whose
    // first entry is that of cluster 2 * entriesPerSector_.
    const uint64_t first = std::max(aligned, fatStart);
    if (!window_ || window_.FirstSector() != first) {
      const uint64_t end = std::min(aligned + kWindowSectors, fatStart + geometry_.fatSectors);
      window_ = driver_.GetBuffer(first, end - first);
      windowCluster_ = static_cast<uint32_t>(first - fatStart) * entriesPerSector_;
    }
  }

  // Valid only after MoveWindowTo for a cluster in the same sector; the subtraction would wrap for
  // a cluster before the window.
  uint64_t WindowOffset(uint32_t cluster) const {
    return uint64_t{cluster - windowCluster_} * sizeof(Stored);
  }

  uint32_t Entry(uint32_t cluster) const {
    return window_.View().template Read<Stored>(WindowOffset(cluster)) & kMask;
  }

  // The first cluster before `limit` that is not free (or not in use), else `limit`.
  uint32_t Skip(uint32_t cluster, uint32_t limit, bool free) const {
    while (cluster < limit && (Entry(cluster) == kFreeCluster) == free) {
      ++cluster;
    }
    return cluster;
  }

  FATDriver& driver_;
  const FATGeometry& geometry_;
  const uint32_t entriesPerSector_;
  Buffer window_;
  uint32_t windowCluster_ = 0;  // The cluster whose entry comes first in the window.
  SequentialSectorSet sequential_;
};

}  // namespace

std::unique_ptr<FATDriver::FATHandler> FATDriver::FATHandler::Create(FATDriver& driver) {
  if (driver.Geometry().type == FATGeometry::Type::Fat12) {
    return std::make_unique<FAT12Handler>(driver);
  }
  if (driver.Geometry().type == FATGeometry::Type::Fat16) {
    return std::make_unique<FATXXHandler<uint16_t, fat::kFat16EntryMask>>(driver);
  }
  return std::make_unique<FATXXHandler<uint32_t, fat::kFat32EntryMask>>(driver);
}
