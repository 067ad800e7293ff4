#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace Fdisk {

struct SectorRegion {
  uint64_t first = 0;
  uint64_t count = 0;

  uint64_t End() const { return first + count; }
  bool operator==(const SectorRegion&) const = default;
};

// In ascending order of first sector.
using SectorRegions = std::vector<SectorRegion>;

// Knows which sectors of a disk have changed.
class ChangeBlockTracker {
 public:
  virtual ~ChangeBlockTracker() = default;

  // Names the present state of change tracking; empty when the tracker keeps no such name.
  virtual std::string GetChangeId() = 0;

  // Appends the regions of `range` that changed since the state `sinceChangeId`, clipped to the
  // range. A tracker with a single starting point ignores the name.
  [[nodiscard]] virtual Common::Error GetChangedSectors(std::string_view sinceChangeId,
                                                        SectorRegion range,
                                                        SectorRegions& changed) = 0;
};

}  // namespace Fdisk
