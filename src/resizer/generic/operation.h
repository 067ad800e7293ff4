#pragma once

// The executor behind operations.h. Only it and tests include this header.

#include <cstdint>

#include "resizer/generic/operations.h"

namespace resizer {

// One run of processors over a partition: `steps` says what to do, and each step takes its
// arguments from the fields that name it.
struct Operation {
  enum Step : uint32_t {
    // The two low bits are the processor's read mode; the first also asks for the read.
    kReadMode1 = 0x1,
    kReadMode2 = 0x2,
    kDetect = 0x8,  // Take the source processor from the drive.
    kReadFully = 0x10,
    kSnapshot = 0x20,  // Changes kReadFully and kUsedBlocks.
    kLoad = 0x40,      // Take the source processor from the source record.
    kSetLabel = 0x80,
    kLayOut = 0x100,  // Compute a destination; kFormat and kCopy write it.
    kFormat = 0x200,
    kCopy = 0x400,
    kFixBootSector = 0x800,
    kUsedBlocks = 0x1000,
    kBitmaps = 0x2000,
    kTraverse = 0x4000,
    kApplyFilter = 0x8000,
    kJournalDrive = 0x10000,
    kStoreSource = 0x20000,  // Describe the source in the destination record.
  };

  uint32_t steps = 0;
  const FSParameters* target = nullptr;  // kSetLabel, kLayOut, kFixBootSector.
  const PartitionInformation* source = nullptr;
  PartitionInformation* destination = nullptr;  // May be the source record.
  // Set when a change in place fails after writing. Giving it also makes a copy onto the source's
  // own sectors ignore cancellation.
  bool* damaged = nullptr;

  UsedBlocks* usedBlocks = nullptr;  // kUsedBlocks.
  bool excludePagefiles = false;
  FileSystemBitmaps* bitmaps = nullptr;  // kBitmaps.
  uint32_t bitmapLevel = 0;
  FileEnumerator* enumerator = nullptr;  // kTraverse.
  uint32_t traversalId = 0;
  const Bitmap* filter = nullptr;              // kApplyFilter.
  Bitmap* selection = nullptr;                 // kTraverse with kBitmaps.
  Fdisk::SimpleDisk** journalDrive = nullptr;  // kJournalDrive.
  uint32_t firstTick = 0;                      // kFormat, kCopy.
  uint32_t lastTick = 0;

  void Execute() const;
};

}  // namespace resizer
