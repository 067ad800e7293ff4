#pragma once

// A record store holds each piece of an image's metadata: records in ascending order of id, each
//
//   id      2 bytes, little-endian
//   length  1 byte below 128, else 2 bytes, big-endian, with the top bit set
//   value   without its trailing zero bytes
//
// Numbers are little-endian, so 0 needs no record. A flag is an empty record. Ids from 0x8000 on
// are optional; a lower id that the reader does not know means a newer writer.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace resizer {

class StoreBuilder {
 public:
  static constexpr size_t kMaxValueSize = 0x7FFF;

  // Records may come in any order. A value of nothing but zeros is left out unless forced.
  void Add(uint32_t id, ConstByteSpan value, bool force = false);
  void AddNumber(uint32_t id, uint64_t value, bool force = false);
  void AddFlag(uint32_t id, bool set = true);

  // The size of the finished store.
  size_t Size() const { return encoded_.size(); }
  // The finished store. Two records with one id are an internal error.
  Bytes Get() const;

 private:
  struct Entry {
    uint32_t id;
    size_t offset;
    size_t size;
  };

  Bytes encoded_;
  std::vector<Entry> entries_;
};

// Hands out the records of a store, which it does not copy: the bytes must outlive the reader.
class StoreReader {
 public:
  struct Record {
    uint32_t id;
    ConstByteSpan value;
  };

  // Throws CorruptImage unless `store` is a well-formed store of at least one record.
  explicit StoreReader(ConstByteSpan store);
  explicit StoreReader(Bytes&&) = delete;

  // The value as stored.
  std::optional<ConstByteSpan> Find(uint32_t id);

  // Fills `value` with the stored bytes and then zeros; false, and all zeros, without the record.
  // A stored value that is too long throws UnsupportedImageVersion.
  bool Get(uint32_t id, ByteSpan value);
  template <std::integral Number>
  bool GetNumber(uint32_t id, Number& value) {
    return Get(id, AsWritableBytes(value));
  }
  // 0 without the record.
  template <std::integral Number>
  Number GetNumber(uint32_t id) {
    Number value;
    GetNumber(id, value);
    return value;
  }
  bool GetFlag(uint32_t id) { return Get(id, {}); }

  // Throws UnsupportedImageVersion if a mandatory record was never asked for.
  void Done() const;

  // Every record, in order. Looking at them here does not count as asking for them.
  std::span<const Record> Records() const { return records_; }

 private:
  std::vector<Record> records_;
  std::vector<bool> known_;
};

// Transposes in place a matrix of `rows` rows of `columns` bytes. Transpond(data, width, count)
// turns `count` entries of `width` bytes into byte planes; Transpond(data, count, width) undoes it.
void Transpond(ByteSpan matrix, uint64_t columns, uint64_t rows);

}  // namespace resizer
