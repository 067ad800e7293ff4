// Conversions between the names that callers use and those that FAT directories store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "file/dir.h"
#include "formats/fat/directory_entry.h"
#include "formats/fat/names.h"

// The short name derived from a long one, before a numeric tail makes it unique.
struct ShortNameCandidate {
  fat::ShortName name{};
  bool lossless = true;  // The long name is this very name, apart from letter case.
  bool needsLongName = false;

  // Where the tails "~XXXXn" and "~n" begin; never inside a two-byte character.
  uint32_t shortTailPosition = 0;
  uint32_t longTailPosition = 0;
};

std::u16string UpperCased(std::u16string_view name);

// The stored form of a name that has the shape of a short name.
std::optional<fat::ShortName> ShortNameForLookup(std::u16string_view name);

// Throws FileError::Create for a character that no FAT name may hold.
ShortNameCandidate GetShortNameForCreate(std::u16string_view longName);

// The case flags with which a short name displays most like the given long name.
uint8_t CaseFlagsOf(std::u16string_view longName);

// The short name that an iterator put into an identifier.
std::optional<fat::ShortName> ShortNameOf(const file_identifier& identifier);

// In the order in which they are stored.
std::vector<fat::LongNameEntry> MakeLongNameEntries(std::u16string_view longName,
                                                    const fat::ShortName& shortName);
