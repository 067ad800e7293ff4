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

// The text of the root's label entry, whose first byte is escaped as in names.
std::u16string LabelEntryToDisplay(const ShortName& label);

// What formatting tools put in the boot sector of a volume that has no label.
inline constexpr ShortName kNoNameLabel = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

}  // namespace fat
