#pragma once

#include <functional>
#include <string_view>

#include "resizer/ntfs/index.h"

namespace resizer::ntfs {

using EntryPredicate = std::function<bool(const IndexEntry&)>;

// Drops the entries that `keep` refuses and packs the rest into as few blocks as possible. It needs
// no collation rule, since the old tree gives the order, and no space beyond the index's own.
// Writes nothing when the file has no such index or nothing is dropped.
void DeleteFilesFromIndex(File& file, std::u16string_view name, const EntryPredicate& keep);

// Only looks for the defects that would stop it.
void CheckDeleteFilesFromIndex(File& file, std::u16string_view name, const EntryPredicate& keep);

}  // namespace resizer::ntfs
