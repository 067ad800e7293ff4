/*
 * Derives short names from long ones, decides whether a long name must be stored too, and builds
 * the entries that store it. For creation, a name is upper-cased, split at its extension dot and
 * converted character by character, while a ShortNameCandidate collects what was lost and where a
 * numeric tail could go. Lookup is stricter: it alters nothing but letter case and returns nothing
 * for a name that does not fit the short form.
 */
#include "file/filesys/fat/fat_names.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "common/file_error.h"
#include "common/text.h"

namespace {

using fat::kBaseLength;
using fat::kExtensionLength;

constexpr char16_t kLastAscii = 127;
constexpr std::u16string_view kForbidden = u"\"*/:<>?\\|";
constexpr std::u16string_view kLongNamesOnly = u"+,;=[]";
// The tail "~XXXXn" has six characters and "~n" has two, so positions 2 and 6 both fill the base
// of eight exactly.
constexpr size_t kMaxShortTailPosition = 2;
constexpr size_t kMaxLongTailPosition = 6;

// The system substitutes "?" or a look-alike for a character that the code page lacks, which would
// make one name stand for another.
std::optional<std::string> ToOemExactly(std::u16string_view text) {
  std::string bytes;
  std::u16string back;
  if (!UnicodeToOem(bytes, text) || bytes.empty() || !OemToUnicode(back, bytes) || back != text) {
    return std::nullopt;
  }
  return bytes;
}

// The parts must already fit their fields. "README" and "TXT" become "README  TXT", without a dot.
fat::ShortName Pad(std::string_view base, std::string_view extension) {
  fat::ShortName name;
  name.fill(' ');
  std::ranges::copy(base, name.begin());
  std::ranges::copy(extension, name.begin() + kBaseLength);
  return fat::Escaped(name);
}

size_t FindExtensionDot(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  // A dot counts only if something other than dots and spaces precedes it. "a.b.c" is split at its
  // last dot, while ".profile" has no extension.
  return name.find_first_not_of(u" .") < dot ? dot : name.npos;
}

// What one character becomes in a short name, which may be nothing.
std::string ShortNameBytes(char16_t character, ShortNameCandidate& candidate) {
  if (character == u' ' || character == u'.') {
    candidate.lossless = false;
    return {};
  }
  if (character > kLastAscii) {
    // A long name is kept even if the code page has the character.
    candidate.needsLongName = true;
    if (std::optional<std::string> bytes = ToOemExactly({&character, 1})) {
      return *bytes;
    }
  } else if (kLongNamesOnly.find(character) == kLongNamesOnly.npos) {
    return {static_cast<char>(character)};
  }
  candidate.lossless = false;
  return "_";
}

void AppendCharacter(std::string& part, size_t capacity, char16_t character,
                     ShortNameCandidate& candidate) {
  const std::string bytes = ShortNameBytes(character, candidate);
  if (part.size() + bytes.size() <= capacity) {
    part += bytes;
  } else {
    // Filling the part keeps later characters out once one did not fit. If a two-byte character
    // meets a base of seven bytes, a following one-byte character must not take the place that is
    // left.
    part.resize(capacity, ' ');
    candidate.lossless = false;
  }
}

std::string MakeBase(std::u16string_view text, ShortNameCandidate& candidate) {
  std::string base;
  for (const char16_t character : text) {
    AppendCharacter(base, kBaseLength, character, candidate);
    // The positions move only when a whole character has been added. If a one-byte character is
    // followed by a two-byte one, the sizes are 1 and 3, so the short tail begins at 1 and does
    // not split the second character.
    if (base.size() <= kMaxShortTailPosition) {
      candidate.shortTailPosition = static_cast<uint32_t>(base.size());
    }
    if (base.size() <= kMaxLongTailPosition) {
      candidate.longTailPosition = static_cast<uint32_t>(base.size());
    }
  }
  // Names such as "..." leave nothing behind. The underscore converts to itself, so the recursion
  // ends after one step.
  if (base.empty()) {
    candidate.lossless = false;
    return MakeBase(u"_", candidate);
  }
  return base;
}

}  // namespace

std::u16string UpperCased(std::u16string_view name) {
  std::u16string upper(name);
  ToUpper(upper);
  return upper;
}

std::optional<fat::ShortName> ShortNameForLookup(std::u16string_view name) {
  // Lengths are checked after the conversion, since the fields are measured in bytes and a
  // character may take two.
  const std::optional<std::string> bytes = ToOemExactly(UpperCased(name));
  if (!bytes) {
    return std::nullopt;
  }
  const std::string_view text = *bytes;
  const size_t dot = text.find('.');
  const std::string_view base = text.substr(0, dot);
  const std::string_view extension = dot == text.npos ? "" : text.substr(dot + 1);
  // "readme.txt" passes. "a.b.c" fails for its second dot, and ".." fails because its base is
  // empty.
  if (base.empty() || base.size() > kBaseLength || base.ends_with(' ') ||
      extension.size() > kExtensionLength || extension.ends_with(' ') ||
      extension.find('.') != extension.npos) {
    return std::nullopt;
  }
  return Pad(base, extension);
}

ShortNameCandidate GetShortNameForCreate(std::u16string_view longName) {
  if (longName.find_first_of(kForbidden) != longName.npos ||
      std::ranges::any_of(longName, [](char16_t character) { return character < u' '; })) {
    throw MakeError(FileError::Create);
  }
  const std::u16string upper = UpperCased(longName);
  // For "my.file.tar.gz" the last dot is chosen. The other dots are dropped and the base is cut to
  // eight bytes, which gives "MYFILETA" and "GZ" and clears `lossless`.
  const size_t dot = FindExtensionDot(upper);

  ShortNameCandidate candidate;
  const std::string base = MakeBase(upper.substr(0, dot), candidate);
  std::string extension;
  if (dot != upper.npos) {
    for (const char16_t character : upper.substr(dot + 1)) {
      AppendCharacter(extension, kExtensionLength, character, candidate);
    }
  }
  candidate.name = Pad(base, extension);
  // A difference in letter case alone asks for a long name but leaves `lossless` set, as for
  // "Readme.txt".
  candidate.needsLongName = candidate.needsLongName || !candidate.lossless || upper != longName;
  return candidate;
}

// A part gets its flag as soon as upper-casing changes it, so "README.txt" gets only the extension
// flag and "Readme.TXT" only the base flag. Without a dot the whole name counts as base.
uint8_t CaseFlagsOf(std::u16string_view longName) {
  const size_t dot = std::min(longName.find(u'.'), longName.size());
  const auto flagFor = [](std::u16string_view part, uint8_t flag) {
    return UpperCased(part) != part ? flag : uint8_t{0};
  };
  return flagFor(longName.substr(0, dot), fat::DirectoryEntry::kLowerCaseBase) |
         flagFor(longName.substr(dot), fat::DirectoryEntry::kLowerCaseExtension);
}

std::optional<fat::ShortName> ShortNameOf(const file_identifier& identifier) {
  if (identifier.Extra().size() < sizeof(fat::ShortName)) {
    return std::nullopt;
  }
  return ByteView(identifier.Extra()).Read<fat::ShortName>(0);
}

std::vector<fat::LongNameEntry> MakeLongNameEntries(std::u16string_view longName,
                                                    const fat::ShortName& shortName) {
  using Part = fat::LongNameEntry;
  std::vector<Part> parts(DivideRoundingUp(longName.size(), Part::kCharacters));
  std::u16string padded = std::u16string(longName) + u'\0';
  // A name of 20 characters takes two entries of 13: the name, one null and five padding
  // characters. A name of exactly 13 fills its entry, and the resize cuts the null off again.
  padded.resize(parts.size() * Part::kCharacters, Part::kPadding);

  for (size_t i = 0; i < parts.size(); ++i) {
    // The entries are stored last part first, so the first one stored carries the highest number
    // together with kLastPart.
    Part& part = parts[parts.size() - 1 - i];
    part.order = static_cast<uint8_t>((i + 1) | (i + 1 == parts.size() ? Part::kLastPart : 0));
    part.attributes = fat::attribute::kLongName;
    // The checksum ties the parts to their short entry, so they must be built again if the short
    // name changes, for example by a numeric tail.
    part.checksum = fat::ShortNameChecksum(shortName);
    for (size_t k = 0; k < Part::kCharacters; ++k) {
      part.Character(k) = padded[i * Part::kCharacters + k];
    }
  }
  return parts;
}
