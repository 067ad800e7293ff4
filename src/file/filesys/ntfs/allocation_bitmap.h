// Allocation of clusters, file records and index blocks: one bit each in an attribute, set while in
// use. A bitmap is never held whole in memory. Changes need an open transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/non_copyable.h"
#include "file/filesys/ntfs/attribute.h"
#include "file/filesys/ntfs/run_list.h"

namespace ntfs {

class Bitmap : public Common::NonCopyable {
 public:
  // Bits from `bitLimit` on stand for nothing.
  explicit Bitmap(Attribute attribute, uint64_t bitLimit = UINT64_MAX)
      : attribute_(std::move(attribute)), bitLimit_(bitLimit) {}

  // Takes the lowest free unit, growing the bitmap when there is none.
  uint64_t Allocate();
  void Free(const Extent& units);
  void FreeExtents(const std::vector<Extent>& extents);

  // Counted once, then kept up to date.
  uint64_t CountFree();

 protected:
  virtual bool IsReserved(uint64_t /*unit*/) const { return false; }
  virtual void Freed(const Extent& /*units*/) {}
  Volume& GetVolume() const { return attribute_.GetVolume(); }

  // The lowest free units, at most `count` consecutive ones, without taking them.
  std::optional<Extent> FindFree(uint64_t count);
  uint64_t FindFreeOrGrow();
  bool IsFree(uint64_t unit);
  void Mark(const Extent& units, bool inUse);

 private:
  // The bytes that hold a range of bits, at most one window of them.
  struct Window {
    uint64_t firstBit = 0;  // A multiple of 8. The two that follow count from it.
    uint64_t begin = 0;
    uint64_t end = 0;
    Bytes bytes;
  };

  // Drops what is remembered about the bitmap when a rollback may have changed it.
  void ForgetAfterRollback();
  uint64_t BitCount() const;
  Window ReadWindow(uint64_t begin, uint64_t end) const;

  const Attribute attribute_;
  const uint64_t bitLimit_;
  uint64_t generation_ = 0;
  uint64_t cursor_ = 0;  // Every unit below it is in use or reserved.
  std::optional<uint64_t> freeCount_;
};

class ClusterAllocator final : public Bitmap {
 public:
  using Bitmap::Bitmap;

  // The lowest free clusters; fewer than `count` when the volume has no more.
  std::vector<Extent> Allocate(uint64_t count);

 private:
  void Freed(const Extent& clusters) override;
};

// Keeps one free record aside, so that the MFT can get an extension record in the middle of its
// own growth.
class FileRecordAllocator final : public Bitmap {
 public:
  using Bitmap::Bitmap;

  // The spare record, chosen now if there is none. Its bit stays clear.
  uint64_t ReserveBlock();

  // Takes the spare record if it lies below `limit`, or else one of those that the format keeps
  // free after the metafiles. FileError::DiskFull when neither will do.
  uint64_t TakeReserved(uint64_t limit);

 private:
  bool IsReserved(uint64_t unit) const override {
    return unit < kFirstUserRecord || unit == spare_;
  }

  std::optional<uint64_t> spare_;
};

}  // namespace ntfs
