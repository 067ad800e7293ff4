// Checks the input as a disk image, whole and item by item, without a deduplication store and with
// one. Any error is fine; a pass is fine only for what the image reader can read.
#include <algorithm>

#include "any_dedup_source.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr uint32_t kMostItems = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnyDedupSource source;
  // First without a store, so that deduplicated maps are refused, then with one.
  for (DedupSource* store :
       {static_cast<DedupSource*>(nullptr), static_cast<DedupSource*>(&source)}) {
    std::unique_ptr<BackupImageReader> reader;
    if (CreateBackupImageReader(std::make_unique<MemoryFile>(Bytes(data, data + size)), reader)) {
      return 0;
    }
    (void)reader->SetRecoveredKey(TestArchiveKey());
    reader->SetDedupSource(store);
    (void)reader->CheckArchive(nullptr, nullptr);
    for (uint32_t index = 0; index < std::min(reader->GetItemCount(), kMostItems); ++index) {
      (void)reader->CheckArchive({&index, 1}, nullptr, nullptr);
    }
  }
  return 0;
}
