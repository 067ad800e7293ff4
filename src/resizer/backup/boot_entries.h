// The boot entries recorded with a partition. Each is stored as two UTF-8 texts with a zero byte
// after each, a 16-bit size and the data; the Adler-32 of all entries follows the last.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace resizer {

struct PartitionBootEntry {
  std::u16string firstText;
  std::u16string secondText;
  Bytes data;

  bool operator==(const PartitionBootEntry&) const = default;
};

// Nothing for no entries. An entry that could not be read back is an internal error.
Bytes EncodeBootEntries(std::span<const PartitionBootEntry> entries);

// Appends to `entries`, also those that precede the damage when it throws CorruptImage.
void FillBootEntriesUsingBuffer(ConstByteSpan stored, std::vector<PartitionBootEntry>& entries);

}  // namespace resizer
