#pragma once

#include <span>
#include <string_view>

namespace resizer {

inline constexpr size_t kUpcaseTableSize = 0x10000;

// The upper-case form of every UTF-16 unit, as a newly formatted NTFS volume has it in $UpCase.
void ExpandUpcaseTable(std::span<char16_t, kUpcaseTableSize> table);

// Whether a file of this name, in any letter case, is a paging, hibernation or swap file. Most of
// the names count only in the root directory.
bool IsSwapFileName(std::u16string_view name, bool atRoot);
// The same for an upper-case ASCII name.
bool FindSwapFileName(std::string_view name, bool atRoot);

}  // namespace resizer
