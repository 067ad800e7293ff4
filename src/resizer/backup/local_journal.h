// A side file in which the image builder notes the chunks it stores, so that a backup that was
// interrupted can find them again. The order of calls is: optionally SetValidLength and
// ExportChunks, then Initialize, then CreateHashTable and AddChunk. The owner serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "file/file.h"
#include "resizer/backup/hash_table.h"

namespace resizer {

class LocalJournal {
 public:
  // A file that is empty or is no journal is accepted, and overwritten by Initialize.
  explicit LocalJournal(std::unique_ptr<rio_file> file);

  // The archive position at which the journal was begun, if it was begun for that volume.
  std::optional<uint64_t> FindSession(uint64_t volumeId) const;

  // Only chunks that end within this many bytes of the archive are exported.
  void SetValidLength(int64_t length) { validLength_ = length; }
  // Rebuilds the recorded tables, up to the first record that is damaged or no longer valid.
  void ExportChunks(HashStorageFactory& factory);

  // Continues after the exported records if the journal is of this session; else starts afresh.
  void Initialize(uint64_t volumeId, uint64_t position);
  // Returns the new table's id.
  uint32_t CreateHashTable(const HashTableDescription& description);
  void AddChunk(uint32_t tableId, const HashEntry& entry);

  // Forgets the session, leaving the file as it is.
  void Invalidate();
  void Truncate(uint64_t length);

 private:
  void Append(ConstByteSpan record);

  const std::unique_ptr<rio_file> file_;
  uint32_t nextTableId_ = 0;  // 0 without a session.
  uint64_t volumeId_ = 0;
  uint64_t position_ = 0;
  int64_t validLength_ = 0;
};

}  // namespace resizer
