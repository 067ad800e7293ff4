// The entries of the file allocation table.
#pragma once

#include <cstdint>

#include "common/byte_view.h"
#include "common/endian.h"

namespace fat {

inline constexpr uint32_t kFreeCluster = 0;
inline constexpr uint32_t kFirstCluster = 2;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFF;  // Stored cut to the width of an entry.

inline constexpr uint32_t kFat12EntryMask = 0xFFF;
inline constexpr uint32_t kFat16EntryMask = 0xFFFF;
inline constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;

inline constexpr uint32_t kMaxFat12Clusters = 0xFF5;
inline constexpr uint32_t kMaxFat16Clusters = 0xFFF5;
inline constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFEE;

// Two FAT12 entries share three bytes: the even cluster has the low twelve bits.
inline uint32_t ReadFat12Entry(ByteView table, uint32_t cluster) {
  const uint32_t word = table.Read<le16>(cluster * 3 / 2);
  return cluster % 2 == 0 ? word & kFat12EntryMask : word >> 4;
}

inline void WriteFat12Entry(MutableByteView table, uint32_t cluster, uint32_t value) {
  const uint32_t shift = cluster % 2 * 4;
  const uint32_t neighbour = table.Read<le16>(cluster * 3 / 2) & ~(kFat12EntryMask << shift);
  const auto word = static_cast<uint16_t>(neighbour | (value & kFat12EntryMask) << shift);
  table.Write(cluster * 3 / 2, le16(word));
}

}  // namespace fat
