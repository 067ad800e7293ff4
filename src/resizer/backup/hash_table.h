// The tables by which the image builder finds chunks that are already stored.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/threads.h"
#include "resizer/backup/image_format.h"

namespace resizer {

struct HashEntry {
  // With size 0: the chunk may be stored somewhere, but nobody has said where yet.
  static constexpr uint64_t kPlaceholderLocation = 0xFFFFFF595A5A5546;

  uint64_t location = 0;
  uint32_t size = 0;
  BlockDigest key{};

  bool IsPlaceholder() const { return location == kPlaceholderLocation && size == 0; }
  bool operator==(const HashEntry&) const = default;
};

// An append-only array of entries, counted from 1, with an index over their keys. Not thread-safe.
class HashCollection {
 public:
  uint32_t GetCount() const { return static_cast<uint32_t>(entries_.size()); }
  HashEntry Get(uint32_t index) const;
  // Replaces the location and size; the key stays.
  void SetLocation(uint32_t index, uint64_t location, uint32_t size);

  // 0 when the key is absent.
  uint32_t Find(const BlockDigest& key) const;
  uint32_t FindOrAdd(const HashEntry& entry);
  // Appends without a look at the keys. Find may not see such an entry.
  uint32_t Put(const HashEntry& entry);

 private:
  // Without padding: tables hold millions of these.
  struct PackedEntry {
    le64 location;
    le32 size;
    BlockDigest key;
  };
  static_assert(sizeof(PackedEntry) == 28);

  size_t CheckIndex(uint32_t index) const;
  // The bucket that holds the key, or the empty one where it belongs.
  size_t Probe(const BlockDigest& key) const;
  void GrowBuckets();

  std::deque<PackedEntry> entries_;  // Growth never copies them.
  std::vector<uint32_t> buckets_;    // Entry indexes; 0 is an empty bucket.
};

// The same table for several threads.
class LockedHashCollection {
 public:
  // Which of two known places of one chunk to keep.
  enum class Prefer { Higher, Lower };

  uint32_t GetCount() const;
  HashEntry Get(uint32_t index) const;
  void SetLocation(uint32_t index, uint64_t location, uint32_t size);
  // Fills in the entry's location and size if its key is known.
  bool Lookup(HashEntry& entry) const;
  uint32_t FindOrAdd(const HashEntry& entry, bool& isNew);
  uint32_t Put(const HashEntry& entry);

  // A known key takes the entry's place if that is preferred or it had only a placeholder. An
  // unknown one is added by AddOrUpdate; Update returns 0 for it.
  uint32_t AddOrUpdate(const HashEntry& entry, Prefer prefer = Prefer::Higher);
  uint32_t Update(const HashEntry& entry, Prefer prefer = Prefer::Higher);

 private:
  uint32_t Offer(uint32_t index, const HashEntry& entry, Prefer prefer);

  mutable Common::Mutex mutex_;
  HashCollection table_;
};

// Chunks can stand for one another only if all of this agrees.
struct HashTableDescription {
  uint32_t blockBytes = 0;
  uint32_t blocksPerChunk = 0;
  bool uncompressed = false;
  bool blockDedup = false;

  bool operator==(const HashTableDescription&) const = default;
};

class HashStorageFactory {
 public:
  virtual ~HashStorageFactory() = default;

  // Finds or creates the table of that description, which a local journal knows by `id`.
  virtual LockedHashCollection& CreateHashTable(const HashTableDescription& description,
                                                uint32_t id) = 0;
};

}  // namespace resizer
