// Short names and labels as text.
#pragma once

#include <string>

#include "common/bytes.h"
#include "formats/fat/directory_entry.h"

namespace fat {

// As "NAME.EXT", in the letter case that the entry asks for.
std::u16string ShortNameToDisplay(const DirectoryEntry& entry);

// The text of a blank-padded field; empty when it cannot be converted.
std::u16string DecodePaddedName(ConstByteSpan field);

// A stored name, and the root's label entry, hold a first byte 0xE5 as 0x05 since 0xE5 there
// marks a deleted entry. The boot sector keeps its copy of the label unescaped.
ShortName Unescaped(ShortName name);
ShortName Escaped(ShortName name);

// What formatting tools put in the boot sector of a volume that has no label; checkers refuse a
// blank field there. Readers take either as no label.
inline constexpr ShortName kNoNameLabel = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
inline constexpr ShortName kBlankLabel = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The boot sector's field for a label as a label entry holds it, unescaped.
inline ShortName BootSectorLabel(const ShortName& label) {
  return label == kBlankLabel ? kNoNameLabel : label;
}

}  // namespace fat
