// The orders in which NTFS keeps names and index keys. Every comparison answers -1, 0 or 1.
#pragma once

#include <span>
#include <string_view>

#include "common/bytes.h"

namespace ntfs {

// Compares UTF-16 units as numbers after mapping those that `upcase` covers; a prefix sorts first.
// An empty table makes the comparison case-sensitive.
int CompareNames(std::u16string_view a, std::u16string_view b, std::span<const char16_t> upcase);

// The order of the attributes of one type: without regard to case, and with it only to break ties.
int CompareAttributeNames(std::u16string_view a, std::u16string_view b,
                          std::span<const char16_t> upcase);

// Compares little-endian unsigned 32-bit words in order, as kCollationWord, kCollationSecurityHash
// and kCollationWords do; a prefix sorts first.
int CompareWords(ConstByteSpan a, ConstByteSpan b);

}  // namespace ntfs
