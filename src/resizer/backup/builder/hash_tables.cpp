#include "resizer/backup/builder/hash_tables.h"

#include <algorithm>
#include <bit>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint64_t kBitsPerDigest = 9;

// The four lowest digits of the digest, a big-endian number, in base `bits`.
std::array<uint32_t, 4> Probes(const BlockDigest& digest, uint64_t bits) {
  auto words = std::bit_cast<std::array<be32, 4>>(digest);
  std::array<uint32_t, 4> probes{};
  for (uint32_t& remainder : probes) {
    for (be32& word : words) {
      const uint64_t dividend = uint64_t{remainder} << 32 | uint32_t{word};
      word = static_cast<uint32_t>(dividend / bits);
      remainder = static_cast<uint32_t>(dividend % bits);
    }
  }
  return probes;
}

}  // namespace

void BloomFilter::Create(uint64_t digests) {
  bits_ = Bitmap(std::min<uint64_t>(digests * kBitsPerDigest, UINT32_MAX));
}

void BloomFilter::Add(const BlockDigest& digest) {
  if (Empty()) {
    return;
  }
  for (const uint32_t probe : Probes(digest, bits_.Size())) {
    bits_.Set(probe);
  }
}

bool BloomFilter::MayHold(const BlockDigest& digest) const {
  return !Empty() && std::ranges::all_of(Probes(digest, bits_.Size()),
                                         [&](uint32_t probe) { return bits_.Test(probe); });
}

uint64_t HashTables::EntryCount() const {
  uint64_t count = 0;
  for (const HashTable& table : tables_) {
    count += table.GetCount();
  }
  return count;
}

HashTable& HashTables::Get(const HashTableDescription& description) {
  const auto found = std::ranges::find(tables_, description, &HashTable::description);
  if (found != tables_.end()) {
    return *found;
  }
  HashTable& table = tables_.emplace_front();
  table.description = description;
  return table;
}

LockedHashCollection& HashTables::CreateHashTable(const HashTableDescription& description,
                                                  uint32_t id) {
  HashTable& table = Get(description);
  if (table.journalId != 0 && table.journalId != id) {
    throw InternalError("inconsistent hash table ID");
  }
  table.journalId = id;
  return table;
}

void HashTables::Clear() {
  tables_.clear();
  filter_ = {};
}

void HashTables::Compact() {
  if (filter_.Empty()) {
    if (EntryCount() <= kMaxDigestsInTables) {
      return;
    }
    filter_.Create(EntryCount());
  }
  for (const HashTable& table : tables_) {
    for (uint32_t index = table.GetCount(); index != 0; --index) {
      filter_.Add(table.Get(index).key);
    }
  }
  tables_.clear();
}

void HashTables::ForgetJournalIds() {
  for (HashTable& table : tables_) {
    table.journalId = 0;
  }
}

}  // namespace resizer
