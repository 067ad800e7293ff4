// A deduplication store that knows every digest, and gives zeros for each.
#pragma once

#include <algorithm>

#include "resizer/backup/undedup.h"

class AnyDedupSource : public resizer::DedupSource {
 public:
  void FetchBlocks(std::span<const resizer::BlockReference> blocks) override {
    for (const resizer::BlockReference& block : blocks) {
      std::fill_n(block.destination, block.size, uint8_t{0});
    }
  }
  void VerifyBlocks(std::span<const resizer::BlockReference>) override {}
};
