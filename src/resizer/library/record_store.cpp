/*
 * Encodes and decodes record stores and transposes byte matrices in place. The builder encodes
 * each record as it is added and remembers where it lies, so that finishing a store only has to
 * copy the pieces in order of id. The reader splits the whole store up front, then tracks which
 * records were asked for, so Done makes sense only after all lookups. The transposition is
 * independent of both and needs little memory beyond the matrix.
 */
#include "resizer/library/record_store.h"

#include <algorithm>
#include <numeric>

#include "common/endian.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

constexpr uint32_t kMaxId = 0xFFFF;
constexpr uint32_t kFirstOptionalId = 0x8000;
constexpr uint8_t kLongLength = 0x80;

// Removes the first `size` bytes from `rest`.
ConstByteSpan Take(ConstByteSpan& rest, size_t size) {
  if (size > rest.size()) {
    throw CorruptImage();
  }
  const ConstByteSpan taken = rest.first(size);
  rest = rest.subspan(size);
  return taken;
}

StoreReader::Record TakeRecord(ConstByteSpan& rest) {
  const ConstByteSpan header = Take(rest, 3);
  size_t length = header[2];
  if (length >= kLongLength) {
    // The top bit marks the long form and the other seven are the high part of the length: 300 is
    // stored as 0x81 0x2C, and 200 as 0x80 0xC8.
    length = (length - kLongLength) << 8 | Take(rest, 1)[0];
  }
  return {static_cast<uint32_t>(header[0] | header[1] << 8), Take(rest, length)};
}

// Transposes by rotating the cycles of the permutation. Each cycle has a mirror image, through
// last - position, that is rotated with it; a cycle may be its own mirror.
class CycleTransposition {
 public:
  CycleTransposition(ByteSpan matrix, uint64_t columns, uint64_t rows)
      : matrix_(matrix),
        columns_(columns),
        rows_(rows),
        last_(matrix.size() - 1),
        moved_((columns + rows) / 2 + 1) {}

  void Run() {
    // Positions that map to themselves, among them the first and the last byte. They are never
    // rotated, so the count of unsettled bytes must leave them out.
    const uint64_t fixedPoints = std::gcd(columns_ - 1, rows_ - 1) + 1;
    uint64_t unsettled = matrix_.size() - fixedPoints;
    for (uint64_t start = 1; unsettled != 0; ++start) {
      // Each cycle or its mirror has a position in the lower half, so all bytes must be settled
      // before the search passes the middle.
      if (start > last_ - start) {
        throw InternalError("transposition failed");
      }
      if (StartsNewCycle(start)) {
        unsettled -= Rotate(start);
      }
    }
  }

 private:
  uint64_t SourceOf(uint64_t position) const {
    // The position whose byte belongs at `position` afterwards. With 3 columns and 2 rows,
    // position 1 takes the byte from 1 % 2 * 3 + 1 / 2 = 3, the start of the second row.
    return position % rows_ * columns_ + position / rows_;
  }

  // Only low positions are remembered. For the others, a cycle is new if neither it nor its mirror
  // has a position below `start`.
  bool StartsNewCycle(uint64_t start) const {
    uint64_t position = SourceOf(start);
    if (position == start) {
      return false;
    }
    if (start < moved_.Size()) {
      return !moved_.Test(start);
    }
    // Leaving the range on either side means that this cycle or its mirror holds a position below
    // `start` and was rotated from there.
    while (position > start && position < last_ - start) {
      position = SourceOf(position);
    }
    return position == start || position == last_ - start;
  }

  // Returns the number of bytes moved.
  uint64_t Rotate(uint64_t start) {
    // The first step overwrites both of these bytes, and the last step still needs them.
    uint8_t held = matrix_[start];
    uint8_t heldMirror = matrix_[last_ - start];
    uint64_t position = start;
    for (uint64_t count = 2;; count += 2) {
      // One bit serves a position and its mirror, since both are filled in the same step.
      if (const uint64_t low = std::min(position, last_ - position); low < moved_.Size()) {
        moved_.Set(low);
      }
      const uint64_t source = SourceOf(position);
      if (source == start || source == last_ - start) {
        // Reaching the mirror of `start` means that the cycle is its own mirror, and the two held
        // bytes belong at each other's end. With 3 columns and 2 rows the cycle 1, 3, 4, 2 ends
        // this way after two steps, which settle four bytes.
        if (source != start) {
          std::swap(held, heldMirror);
        }
        matrix_[position] = held;
        matrix_[last_ - position] = heldMirror;
        return count;
      }
      matrix_[position] = matrix_[source];
      matrix_[last_ - position] = matrix_[last_ - source];
      position = source;
    }
  }

  const ByteSpan matrix_;
  const uint64_t columns_;
  const uint64_t rows_;
  const uint64_t last_;
  Bitmap moved_;
};

}  // namespace

void StoreBuilder::Add(uint32_t id, ConstByteSpan value, bool force) {
  if (id > kMaxId) {
    throw InternalError("invalid record id");
  }
  // Only zeros at the end go, as Get puts them back. The number 256 is stored as the bytes 0 and
  // 1, the number 5 as one byte.
  while (!value.empty() && value.back() == 0) {
    value = value.first(value.size() - 1);
  }
  if (value.empty() && !force) {
    return;
  }
  if (value.size() > kMaxValueSize) {
    throw InternalError("record is greater then 32K");
  }
  const size_t offset = encoded_.size();
  encoded_.push_back(static_cast<uint8_t>(id));
  encoded_.push_back(static_cast<uint8_t>(id >> 8));
  if (value.size() >= kLongLength) {
    encoded_.push_back(static_cast<uint8_t>(value.size() >> 8 | kLongLength));
  }
  encoded_.push_back(static_cast<uint8_t>(value.size()));
  encoded_.insert(encoded_.end(), value.begin(), value.end());
  entries_.push_back({id, offset, encoded_.size() - offset});
}

void StoreBuilder::AddNumber(uint32_t id, uint64_t value, bool force) {
  const le64 stored = value;
  Add(id, AsBytes(stored), force);
}

void StoreBuilder::AddFlag(uint32_t id, bool set) {
  // The flag travels as `force`: an empty value is stored if it is set and dropped if not.
  Add(id, {}, set);
}

Bytes StoreBuilder::Get() const {
  std::vector<Entry> sorted = entries_;
  // Sorts a copy, so records can still be added after this call.
  std::ranges::sort(sorted, {}, &Entry::id);
  if (std::ranges::adjacent_find(sorted, {}, &Entry::id) != sorted.end()) {
    throw InternalError("two records with the same id");
  }
  Bytes store(encoded_.size());
  uint8_t* out = store.data();
  for (const Entry& entry : sorted) {
    out = std::copy_n(&encoded_[entry.offset], entry.size, out);
  }
  return store;
}

StoreReader::StoreReader(ConstByteSpan store) {
  // Reading before testing for the end makes an empty store throw.
  do {
    const Record record = TakeRecord(store);
    // Strictly ascending ids rule out duplicates and let Find search by halves.
    if (!records_.empty() && record.id <= records_.back().id) {
      throw CorruptImage();
    }
    records_.push_back(record);
    // Optional records count as known from the start, so Done does not complain about them.
    known_.push_back(record.id >= kFirstOptionalId);
  } while (!store.empty());
}

std::optional<ConstByteSpan> StoreReader::Find(uint32_t id) {
  const auto record = std::ranges::lower_bound(records_, id, {}, &Record::id);
  if (record == records_.end() || record->id != id) {
    return std::nullopt;
  }
  known_[static_cast<size_t>(record - records_.begin())] = true;
  return record->value;
}

bool StoreReader::Get(uint32_t id, ByteSpan value) {
  const std::optional<ConstByteSpan> found = Find(id);
  const ConstByteSpan stored = found.value_or(ConstByteSpan());
  // A number fits a narrower type as long as its stored bytes do: 70000 takes three bytes and
  // throws for a 16-bit one. For a flag, any stored byte is too many.
  if (stored.size() > value.size()) {
    throw UnsupportedImageVersion();
  }
  std::fill(std::ranges::copy(stored, value.begin()).out, value.end(), uint8_t{0});
  return found.has_value();
}

void StoreReader::Done() const {
  if (std::find(known_.begin(), known_.end(), false) != known_.end()) {
    throw UnsupportedImageVersion();
  }
}

void Transpond(ByteSpan matrix, uint64_t columns, uint64_t rows) {
  // A single row or column has the same layout either way. The cycle code relies on both being at
  // least 2.
  if (columns < 2 || rows < 2) {
    return;
  }
  // Dividing avoids an overflow in columns * rows. Bytes beyond the product are left alone.
  if (rows > matrix.size() / columns) {
    throw InternalError("transposition failed");
  }
  CycleTransposition(matrix.first(columns * rows), columns, rows).Run();
}

}  // namespace resizer
