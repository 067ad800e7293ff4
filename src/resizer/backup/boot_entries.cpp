/*
 * Converts boot entries to and from their stored bytes. Encoding appends the entries one after
 * another and closes with the checksum; decoding consumes a shrinking span from the front through
 * Take, which does the bounds checks, and compares the checksum at the end.
 */
#include "resizer/backup/boot_entries.h"

#include <utility>

#include "common/byte_view.h"
#include "common/checksum.h"
#include "common/endian.h"
#include "common/text.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

// Removes and returns the first bytes.
ConstByteSpan Take(ConstByteSpan& rest, size_t size) {
  if (size > rest.size()) {
    throw CorruptImage();
  }
  return std::exchange(rest, rest.subspan(size)).first(size);
}

std::u16string ReadUTF8String(ConstByteSpan& rest) {
  // Without a zero byte the text is all of `rest`, so taking one byte more than its size throws.
  const std::string_view text = UpToNul(AsText(rest));
  Take(rest, text.size() + 1);
  return Utf8ToUtf16(text);
}

void AppendUTF8String(Bytes& stored, std::u16string_view text) {
  Append(stored, ElementBytes(Utf16ToUtf8(text)));
  stored.push_back(0);
}

}  // namespace

Bytes EncodeBootEntries(std::span<const PartitionBootEntry> entries) {
  Bytes stored;
  for (const PartitionBootEntry& entry : entries) {
    // The stored size has 16 bits; a longer entry would be cut short and shift all that follows
    // it.
    if (entry.data.size() > UINT16_MAX) {
      throw InternalError("boot entry is too large");
    }
    AppendUTF8String(stored, entry.firstText);
    AppendUTF8String(stored, entry.secondText);
    Append(stored, AsBytes(le16(static_cast<uint16_t>(entry.data.size()))));
    Append(stored, entry.data);
  }
  // An entry with texts "A" and "" and two bytes of data takes 2 + 1 + 2 + 2 = 7 bytes, 11 with
  // the checksum.
  if (!stored.empty()) {
    Append(stored, AsBytes(le32(Adler32(stored))));
  }
  return stored;
}

void FillBootEntriesUsingBuffer(ConstByteSpan stored, std::vector<PartitionBootEntry>& entries) {
  // The empty result of encoding no entries is refused here as well, so a caller has to handle
  // that case itself.
  if (stored.size() < sizeof(le32)) {
    throw CorruptImage();
  }
  const ConstByteSpan body = stored.first(stored.size() - sizeof(le32));
  for (ConstByteSpan rest = body; !rest.empty();) {
    PartitionBootEntry entry;
    entry.firstText = ReadUTF8String(rest);
    entry.secondText = ReadUTF8String(rest);
    const uint16_t size = ByteView(Take(rest, sizeof(le16))).Read<le16>();
    Append(entry.data, Take(rest, size));
    entries.push_back(std::move(entry));
  }
  // Compared after parsing, so the loop above may meet damaged bytes and relies on the bounds
  // checks alone.
  if (ByteView(stored).Read<le32>(body.size()) != Adler32(body)) {
    throw CorruptImage();
  }
}

}  // namespace resizer
