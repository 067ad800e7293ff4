// Chooses the layout of a volume that is about to be formatted or copied to.
#pragma once

#include <cstdint>

#include "resizer/fat/directory_walk.h"
#include "resizer/generic/fs_parameters.h"

namespace resizer {

class FatLayoutPlanner {
 public:
  // Settles everything but the alignment. `source` is null for a format. Throws FormatImpossible,
  // or ResizeImpossible when the source's content does not fit.
  FatLayoutPlanner(bool isFat32, uint32_t sectorSize, uint64_t sectors, const FSParameters& target,
                   const FatDemand& demand, const FatLayout* source);

  const FatLayout& Layout() const { return layout_; }
  // The clusters that the content takes.
  uint32_t GetUsedClusterCount() const;

  // By how many sectors the data area can move up without losing a cluster; less than one cluster.
  uint32_t MaximumShift() const;
  // The shift that gives the data area the alignment asked for; 0 when that is out of reach.
  uint32_t AligningShift() const;
  // Shifts the data area by enlarging the root region or, on FAT32, the reserved area.
  void GrowMetadata(uint32_t sectors);

 private:
  uint32_t MaxRootSectors() const;
  void CalculateRootSize();
  uint64_t AllFatSectors(uint64_t clusters) const;
  uint32_t MinimumClusters() const;
  uint64_t ClustersThatFit() const;
  // Answers whether that cluster size is a recommended one.
  bool CalculateClusterCount(uint32_t sectorsPerCluster);
  uint32_t ChooseClusterSize();

  const FSParameters& target_;
  const FatDemand demand_;
  const uint64_t sectors_;
  FatLayout layout_;
};

}  // namespace resizer
