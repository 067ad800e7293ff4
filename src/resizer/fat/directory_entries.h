// The entries of one directory, held in memory.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "formats/fat/directory_entry.h"
#include "formats/fat/names.h"

namespace resizer {

using FatEntries = std::span<fat::DirectoryEntry>;

inline FatEntries AsFatEntries(ByteSpan bytes) {
  return {reinterpret_cast<fat::DirectoryEntry*>(bytes.data()),
          bytes.size() / sizeof(fat::DirectoryEntry)};
}

// Whether the directory begins with "." and "..".
bool HasDotEntries(FatEntries entries);

// The number of long-name entries at the front that belong to the entry after them, or 0.
size_t ValidateLongNameRun(FatEntries entries);

// Calls `visit` with each live entry preceded by its long name. Answers false if it had to skip
// long-name entries that belong to none.
bool ForEachLiveEntry(FatEntries entries, const std::function<void(FatEntries run)>& visit);

// Adapts the entry of a file or directory to a new volume; false drops it.
using FatEntryConverter = std::function<bool(fat::DirectoryEntry&)>;

// Packs the live entries of a subdirectory into `target`, which may be `source`, and zeroes the
// rest.
void ConvertDirectory(FatEntries source, FatEntries target, const FatEntryConverter& convert);
// The same for the root, whose label entry is replaced by a new one behind the others. The label
// is given unescaped.
void ConvertRootDirectory(FatEntries source, FatEntries target, const FatEntryConverter& convert,
                          const fat::ShortName& label);

// The label as a boot sector holds it, unescaped. Throws UnableToSetVolumeLabel, with the system
// code for an invalid parameter, for a text that fsck.fat would not keep as a label: more than 11
// characters, a character outside printable ASCII or one that short names forbid, or a leading
// blank. An empty text is no label.
fat::ShortName EncodeFatLabel(std::u16string_view text);

}  // namespace resizer
