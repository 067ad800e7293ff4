#include "resizer/backup/hash_table.h"

#include <algorithm>
#include <bit>

#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr size_t kFirstBucketCount = 16384;
constexpr size_t kMaxEntries = 0xE0000000;

bool IsCrowded(size_t entries, size_t buckets) {
  return entries >= buckets - buckets / 8;
}

}  // namespace

size_t HashCollection::CheckIndex(uint32_t index) const {
  if (index == 0 || index > entries_.size()) {
    throw InternalError("index out of range");
  }
  return index - 1;
}

HashEntry HashCollection::Get(uint32_t index) const {
  const PackedEntry& entry = entries_[CheckIndex(index)];
  return {entry.location, entry.size, entry.key};
}

void HashCollection::SetLocation(uint32_t index, uint64_t location, uint32_t size) {
  PackedEntry& entry = entries_[CheckIndex(index)];
  entry.location = location;
  entry.size = size;
}

// Keys are digests, so their first two words serve as the starts of two interleaved linear probes.
size_t HashCollection::Probe(const BlockDigest& key) const {
  const auto words = std::bit_cast<std::array<uint32_t, 4>>(key);
  for (size_t step = 0;; ++step) {
    const size_t bucket = (words[step % 2] + step / 2) & (buckets_.size() - 1);
    if (buckets_[bucket] == 0 || entries_[buckets_[bucket] - 1].key == key) {
      return bucket;
    }
  }
}

void HashCollection::GrowBuckets() {
  size_t count = std::max(kFirstBucketCount, 2 * buckets_.size());
  while (IsCrowded(entries_.size(), count)) {
    count *= 2;
  }
  buckets_ = std::vector<uint32_t>(count);
  uint32_t index = 0;
  for (const PackedEntry& entry : entries_) {
    ++index;
    uint32_t& bucket = buckets_[Probe(entry.key)];
    if (bucket == 0) {
      bucket = index;
    }
  }
}

uint32_t HashCollection::Find(const BlockDigest& key) const {
  return buckets_.empty() ? 0 : buckets_[Probe(key)];
}

uint32_t HashCollection::FindOrAdd(const HashEntry& entry) {
  if (IsCrowded(entries_.size(), buckets_.size())) {
    GrowBuckets();
  }
  uint32_t& bucket = buckets_[Probe(entry.key)];
  if (bucket == 0) {
    bucket = Put(entry);
  }
  return bucket;
}

uint32_t HashCollection::Put(const HashEntry& entry) {
  if (entries_.size() >= kMaxEntries) {
    throw NotEnoughMemory();
  }
  entries_.push_back({entry.location, entry.size, entry.key});
  return GetCount();
}

uint32_t LockedHashCollection::GetCount() const {
  const std::lock_guard lock(mutex_);
  return table_.GetCount();
}

HashEntry LockedHashCollection::Get(uint32_t index) const {
  const std::lock_guard lock(mutex_);
  return table_.Get(index);
}

void LockedHashCollection::SetLocation(uint32_t index, uint64_t location, uint32_t size) {
  const std::lock_guard lock(mutex_);
  table_.SetLocation(index, location, size);
}

bool LockedHashCollection::Lookup(HashEntry& entry) const {
  const std::lock_guard lock(mutex_);
  const uint32_t index = table_.Find(entry.key);
  if (index != 0) {
    entry = table_.Get(index);
  }
  return index != 0;
}

uint32_t LockedHashCollection::FindOrAdd(const HashEntry& entry, bool& isNew) {
  const std::lock_guard lock(mutex_);
  const uint32_t countBefore = table_.GetCount();
  const uint32_t index = table_.FindOrAdd(entry);
  isNew = index > countBefore;
  return index;
}

uint32_t LockedHashCollection::Put(const HashEntry& entry) {
  const std::lock_guard lock(mutex_);
  return table_.Put(entry);
}

uint32_t LockedHashCollection::AddOrUpdate(const HashEntry& entry, Prefer prefer) {
  const std::lock_guard lock(mutex_);
  return Offer(table_.FindOrAdd(entry), entry, prefer);
}

uint32_t LockedHashCollection::Update(const HashEntry& entry, Prefer prefer) {
  const std::lock_guard lock(mutex_);
  const uint32_t index = table_.Find(entry.key);
  return index == 0 ? 0 : Offer(index, entry, prefer);
}

uint32_t LockedHashCollection::Offer(uint32_t index, const HashEntry& entry, Prefer prefer) {
  const HashEntry known = table_.Get(index);
  const bool isPreferred =
      prefer == Prefer::Higher ? entry.location > known.location : entry.location < known.location;
  if (known.IsPlaceholder() || isPreferred) {
    table_.SetLocation(index, entry.location, entry.size);
  }
  return index;
}

}  // namespace resizer
