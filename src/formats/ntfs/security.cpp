/*
 * Hashes a descriptor's little-endian 32-bit words by rotating the running value and adding, with
 * sums wrapping at 32 bits.
 */
#include "formats/ntfs/security.h"

#include <bit>

#include "common/byte_view.h"

namespace ntfs {

uint32_t SecurityHash(ConstByteSpan descriptor) {
  const ByteView words(descriptor);
  uint32_t hash = 0;
  for (size_t offset = 0; offset + sizeof(le32) <= descriptor.size(); offset += sizeof(le32)) {
    hash = std::rotl(hash, 3) + words.Read<le32>(offset);
  }
  return hash;
}

}  // namespace ntfs
