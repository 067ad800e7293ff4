#include "file/filesys/fat/cluster_chain.h"

#include "file/filesys/fat/fat_handler.h"

void ClusterChain::Reset(uint32_t firstCluster) {
  firstCluster_ = firstCluster;
  runIndex_ = 0;
  run_ = {.next = firstCluster};
}

std::optional<ClusterExtent> ClusterChain::Find(uint32_t index, uint32_t wanted) {
  if (index < runIndex_) {
    Reset(firstCluster_);
  }
  while (index >= Length()) {
    if (!ReadNextRun()) {
      return std::nullopt;
    }
  }
  while (Length() - index < wanted && run_.next == run_.end && ReadNextRun()) {
  }
  return ClusterExtent{run_.start + (index - runIndex_), Length() - index};
}

ClusterExtent ClusterChain::SeekToCluster(uint32_t index, uint32_t wanted) {
  if (const std::optional<ClusterExtent> extent = Find(index, wanted)) {
    return *extent;
  }
  throw MakeError(FileError::Corrupted);
}

void ClusterChain::Append(uint32_t cluster) {
  if (Length() == 0) {
    firstCluster_ = cluster;
  } else {
    volume_.Handler().SetEntry(run_.end - 1, cluster);
  }
  Enter({cluster, cluster + 1, fat::kEndOfChain});
}

uint32_t ClusterChain::Split(uint32_t length) {
  if (length == 0) {
    const uint32_t rest = firstCluster_;
    Reset(0);
    return rest;
  }
  const std::optional<ClusterExtent> last = Find(length - 1);
  if (!last || (last->count == 1 && IsAtEnd())) {
    return 0;
  }
  const uint32_t rest = last->count > 1 ? last->first + 1 : run_.next;
  volume_.Handler().SetEntry(last->first, fat::kEndOfChain);
  run_.end = last->first + 1;
  run_.next = fat::kEndOfChain;
  return rest;
}

bool ClusterChain::ReadNextRun() {
  ClusterRun run = run_;
  if (!volume_.Handler().ReadRun(run)) {
    return false;
  }
  Enter(run);
  if (Length() > volume_.Geometry().clusterCount) {
    Reset(firstCluster_);
    throw MakeError(FileError::Corrupted);  // The chain loops.
  }
  return true;
}

void ClusterChain::Enter(const ClusterRun& run) {
  if (run.start != run_.end) {
    runIndex_ = Length();
    run_.start = run.start;
  }
  run_.end = run.end;
  run_.next = run.next;
}
