// Resumes the input as a local journal, which must work whatever the file holds.
#include <deque>

#include "resizer/backup/local_journal.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

class Tables : public HashStorageFactory {
 public:
  LockedHashCollection& CreateHashTable(const HashTableDescription&, uint32_t) override {
    return tables_.emplace_back();
  }

 private:
  // A deque keeps the references that CreateHashTable has handed out valid while further tables
  // are added at the end; a vector would move its elements as it grows.
  std::deque<LockedHashCollection> tables_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LocalJournal journal(std::make_unique<MemoryFile>(Bytes(data, data + size)));
  Tables tables;
  const std::optional<uint64_t> position = journal.FindSession(0);
  // A session that was found gets a valid length of 1,000,000 whatever the input's size; without
  // one, both this length and the position passed to Initialize are zero.
  journal.SetValidLength(position ? 1'000'000 : 0);
  journal.ExportChunks(tables);
  journal.Initialize(0, position.value_or(0));
  journal.AddChunk(journal.CreateHashTable({}), {});
  return 0;
}
