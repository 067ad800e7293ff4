#pragma once

#include <cstdint>
#include <optional>

#include "file/filesys/fat/fat_driver.h"

// Consecutive clusters.
struct ClusterExtent {
  uint32_t first = 0;
  uint32_t count = 0;
};

// A file's chain, with the run that was visited last: moving forward goes on from there, and only
// moving back starts again at the first cluster. Indices count clusters within the file.
class ClusterChain {
 public:
  ClusterChain(FATDriver& volume, uint32_t firstCluster) : volume_(volume) { Reset(firstCluster); }

  uint32_t FirstCluster() const { return firstCluster_; }
  void Reset(uint32_t firstCluster);

  // The cluster at `index` and those that follow it without a gap, looking no further than needed
  // for `wanted` of them. Nothing when the chain is shorter.
  std::optional<ClusterExtent> Find(uint32_t index, uint32_t wanted = 1);

  // Find for a cluster that must exist; throws FileError::Corrupted.
  ClusterExtent SeekToCluster(uint32_t index, uint32_t wanted = 1);

  // Whether the run visited last is the chain's last; Length and Append need that.
  bool IsAtEnd() const { return !volume_.Geometry().IsValidCluster(run_.next); }
  uint32_t Length() const { return runIndex_ + run_.Length(); }

  // Adds a cluster that is marked as the end of a chain.
  void Append(uint32_t cluster);

  // Ends the chain after `length` clusters. Returns the first cluster of the rest, which the caller
  // owns now, or 0 when there is no rest.
  uint32_t Split(uint32_t length);

 private:
  bool ReadNextRun();
  void Enter(const ClusterRun& run);

  FATDriver& volume_;
  uint32_t firstCluster_ = 0;
  uint32_t runIndex_ = 0;
  ClusterRun run_;
};
