#pragma once

#include <cstdint>
#include <memory>

#include "file/filesys/fat/fat_driver.h"

// Reads and writes the entries of the active FAT, whatever their width.
class FATDriver::FATHandler {
 public:
  static std::unique_ptr<FATHandler> Create(FATDriver& driver);

  virtual ~FATHandler() = default;

  // Replaces `run` with the consecutive clusters of a chain that begin at run.next; false when
  // that is no valid cluster. The following run may continue this one without a gap.
  virtual bool ReadRun(ClusterRun& run) = 0;

  // Replaces `run` with the first free clusters from run.next on, wrapping round once, and leaves
  // the hint for the following search in run.next; false when no cluster is free.
  virtual bool FindFreeRun(ClusterRun& run) = 0;

  virtual void SetEntry(uint32_t cluster, uint32_t value) = 0;
  virtual uint32_t CountFreeClusters() = 0;
};
