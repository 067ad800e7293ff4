// The stored form of one node of an allocation tree: a list of runs, packed into bit fields that
// are as narrow as the node's numbers allow. docs/archive.md has the layout.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace backupmedia {

// Keys key ... key + length - 1 map to value ... value + length - 1.
struct Run {
  uint64_t key = 0;
  uint64_t value = 0;
  uint64_t length = 0;

  uint64_t KeyEnd() const { return key + length; }
  uint64_t ValueEnd() const { return value + length; }
  bool operator==(const Run&) const = default;
};

// How many nodes of `nodeSize` bytes the runs need; 1 for no runs.
// Throws FileError::InvalidUsage when the values of neighbouring runs overlap.
size_t CountNodes(std::span<const Run> runs, size_t nodeSize);

// Stores runs that are sorted by key and fit one node. Throws FileError::InvalidUsage for runs
// that the format cannot express: overlapping values, or a first key and value that are both 0.
void SaveRuns(std::span<const Run> runs, ByteSpan node);

// The runs of a node: sorted, disjoint, and with every key and value below 2^63.
// Throws FileError::Corrupted when the bytes say anything else.
std::vector<Run> LoadRuns(ConstByteSpan node);

}  // namespace backupmedia
