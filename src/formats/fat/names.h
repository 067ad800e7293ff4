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

}  // namespace fat
