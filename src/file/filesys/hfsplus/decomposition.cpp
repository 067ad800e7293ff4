#include "file/filesys/hfsplus/decomposition.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/text.h"
#include "file/filesys/hfsplus/decomposition_table.h"

namespace hfsplus {
namespace {

namespace table = decomposition_table;

// Below this unit nothing decomposes and nothing combines.
constexpr char16_t kFirstChangingUnit = 0xC0;

// Hangul syllables decompose by rule into two or three conjoining letters.
constexpr char32_t kFirstSyllable = 0xAC00;
constexpr char32_t kFirstLeading = 0x1100;
constexpr char32_t kFirstVowel = 0x1161;
constexpr char32_t kTrailingBase = 0x11A7;
constexpr char32_t kVowels = 21;
constexpr char32_t kTrailings = 28;
constexpr char32_t kSyllables = 19 * kVowels * kTrailings;

struct Character {
  char32_t codePoint;
  uint8_t combiningClass;
};

uint8_t CombiningClassOf(char32_t codePoint) {
  const auto* range = std::ranges::lower_bound(table::kCombiningClasses, codePoint, {},
                                               &table::CombiningRange::last);
  return range != std::end(table::kCombiningClasses) && range->first <= codePoint
             ? range->combiningClass
             : 0;
}

void Append(std::vector<Character>& out, char32_t codePoint) {
  out.push_back({codePoint, CombiningClassOf(codePoint)});
}

void AppendDecomposed(std::vector<Character>& out, char32_t codePoint) {
  if (const char32_t index = codePoint - kFirstSyllable; index < kSyllables) {
    Append(out, kFirstLeading + index / (kVowels * kTrailings));
    Append(out, kFirstVowel + index % (kVowels * kTrailings) / kTrailings);
    if (index % kTrailings != 0) {
      Append(out, kTrailingBase + index % kTrailings);
    }
    return;
  }
  const auto* entry =
      std::ranges::lower_bound(table::kEntries, codePoint, {}, &table::Entry::codePoint);
  if (entry == std::end(table::kEntries) || entry->codePoint != codePoint) {
    Append(out, codePoint);
    return;
  }
  for (std::u16string_view units(table::kUnits + entry->start, entry->length); !units.empty();) {
    Append(out, TakeCodePoint(units));
  }
}

// Marks that follow one another sort by class; a mark of class 0 stops them.
void PutMarksInCanonicalOrder(std::vector<Character>& characters) {
  const auto isMark = [](const Character& character) { return character.combiningClass != 0; };
  for (auto run = characters.begin(); run != characters.end();) {
    run = std::find_if(run, characters.end(), isMark);
    const auto end = std::find_if_not(run, characters.end(), isMark);
    // A stable insertion sort: runs of marks are short, and it needs no buffer of its own.
    const auto byClass = [](const Character& a, const Character& b) {
      return a.combiningClass < b.combiningClass;
    };
    for (auto next = run; next != end; ++next) {
      std::rotate(std::upper_bound(run, next, *next, byClass), next, std::next(next));
    }
    run = end;
  }
}

// The older table writes the tonos of the letters of the Greek block as U+030D.
bool TakesOlderTonos(char32_t codePoint) {
  constexpr char32_t kFirstGreek = 0x370;
  constexpr char32_t kLastGreek = 0x3FF;
  return codePoint >= kFirstGreek && codePoint <= kLastGreek;
}

std::u16string Encode(const std::vector<Character>& characters) {
  std::u16string text;
  for (const Character& character : characters) {
    AppendCodePoint(text, character.codePoint);
  }
  return text;
}

bool NothingChanges(std::u16string_view name) {
  return std::ranges::all_of(name, [](char16_t unit) { return unit < kFirstChangingUnit; });
}

}  // namespace

std::u16string Decompose(std::u16string_view name) {
  if (NothingChanges(name)) {
    return std::u16string(name);
  }
  std::vector<Character> characters;
  for (std::u16string_view rest = name; !rest.empty();) {
    AppendDecomposed(characters, TakeCodePoint(rest));
  }
  PutMarksInCanonicalOrder(characters);
  return Encode(characters);
}

std::u16string DecomposeByOlderTable(std::u16string_view name) {
  if (NothingChanges(name)) {
    return std::u16string(name);
  }
  constexpr char32_t kTonos = 0x301;
  constexpr char32_t kOlderTonos = 0x30D;
  std::vector<Character> characters;
  for (std::u16string_view rest = name; !rest.empty();) {
    const char32_t codePoint = TakeCodePoint(rest);
    const size_t first = characters.size();
    AppendDecomposed(characters, codePoint);
    for (size_t i = first; TakesOlderTonos(codePoint) && i < characters.size(); ++i) {
      if (characters[i].codePoint == kTonos) {
        characters[i].codePoint = kOlderTonos;
      }
    }
  }
  return Encode(characters);
}

}  // namespace hfsplus
