#pragma once

#include "resizer/generic/fs_processor.h"

namespace resizer {

// The base of processors that know a volume's used blocks but cannot move, resize or format it.
class NoResizeFSProcessor : public FSProcessor {
 public:
  // The destination must hold the whole source file system in blocks of the same size.
  void CalculateParameters(const FSParameters& parameters, FSProcessor* source) override;
  void Format() override;
  void StoreInformation(PartitionInformation& record) override;

 protected:
  // Writes the source's used blocks to the same block numbers here; the placements may overlap.
  void CopyUsedBlocks(FSProcessor& source);

 private:
  void CopyForwards(FSProcessor& source, const Bitmap& used);
  void CopyBackwards(FSProcessor& source, const Bitmap& used);
};

}  // namespace resizer
