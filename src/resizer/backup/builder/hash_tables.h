// What the builder knows of the chunks that the archive holds.
#pragma once

#include <cstdint>
#include <list>

#include "resizer/backup/hash_table.h"
#include "resizer/backup/local_journal.h"
#include "resizer/library/bitmap.h"

namespace resizer {

// Tells that a digest is certainly new, in nine bits for each known one.
class BloomFilter {
 public:
  bool Empty() const { return bits_.Empty(); }
  // Starts again with room for that many digests.
  void Create(uint64_t digests);
  void Add(const BlockDigest& digest);
  // An empty filter holds nothing.
  bool MayHold(const BlockDigest& digest) const;

 private:
  Bitmap bits_;
};

struct HashTable : LockedHashCollection {
  HashTableDescription description;
  uint32_t journalId = 0;  // 0 until the local journal has recorded the table.
};

// The tables are for any thread. Everything else changes only while no worker runs.
class HashTables final : public HashStorageFactory {
 public:
  // Digests beyond this many, 4 MiB of entries, go into the Bloom filter in place of a table.
  static constexpr uint64_t kMaxDigestsInTables = 149'796;

  bool Empty() const { return tables_.empty() && filter_.Empty(); }
  uint64_t EntryCount() const;
  BloomFilter& Filter() { return filter_; }

  // Finds or creates the table, which stays at its address until Clear or Compact.
  HashTable& Get(const HashTableDescription& description);
  LockedHashCollection& CreateHashTable(const HashTableDescription& description,
                                        uint32_t id) override;

  void Clear();
  // Moves the digests into the filter, if it is in use or they have become too many.
  void Compact();
  void ForgetJournalIds();

 private:
  std::list<HashTable> tables_;
  BloomFilter filter_;
};

}  // namespace resizer
