/*
 * Rewrites UTF-16 names in decomposed form, either by the format's own table or by the older one.
 * Both ways go through a name by code point, collect the resulting letters and marks in a list
 * with their combining classes, and encode the list as UTF-16 again. Decompose also sorts the
 * marks, while DecomposeByOlderTable leaves them in the order in which they arise. The tables are
 * searched by bisection, so their entries must stay sorted.
 */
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
// This lies one before the first trailing letter, U+11A8, because a remainder of 0 means that the
// syllable has none.
constexpr char32_t kTrailingBase = 0x11A7;
constexpr char32_t kVowels = 21;
constexpr char32_t kTrailings = 28;
// There are 19 leading letters, which makes 19 * 21 * 28 = 11172 syllables.
constexpr char32_t kSyllables = 19 * kVowels * kTrailings;

// The class is looked up once, when the character is appended, and the sort then compares it
// without another search.
struct Character {
  char32_t codePoint;
  uint8_t combiningClass;
};

// The search finds the first range that ends at or after the code point. If that range begins
// after it, the code point lies in a gap and has class 0.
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
  // Below the first syllable the unsigned subtraction wraps to a huge value, so one comparison
  // checks both ends. U+D55C has index 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28
  // = 0 gives U+1161, and 10588 % 28 = 4 gives U+11AB.
  if (const char32_t index = codePoint - kFirstSyllable; index < kSyllables) {
    Append(out, kFirstLeading + index / (kVowels * kTrailings));
    Append(out, kFirstVowel + index % (kVowels * kTrailings) / kTrailings);
    if (index % kTrailings != 0) {
      Append(out, kTrailingBase + index % kTrailings);
    }
    return;
  }
  // The units of an entry are appended without being looked up again, so the table must hold full
  // decompositions. A code point without an entry stands for itself.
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
    // When no mark is left, both searches return the end, the inner loop has nothing to do and the
    // outer one stops.
    run = std::find_if(run, characters.end(), isMark);
    const auto end = std::find_if_not(run, characters.end(), isMark);
    // A stable insertion sort: runs of marks are short, and it needs no buffer of its own.
    const auto byClass = [](const Character& a, const Character& b) {
      return a.combiningClass < b.combiningClass;
    };
    for (auto next = run; next != end; ++next) {
      // The upper bound puts a mark behind those of its own class, whose order carries meaning and
      // must survive. Classes 230, 220, 230 become 220, 230, 230, with the two of 230 in their
      // former order.
      std::rotate(std::upper_bound(run, next, *next, byClass), next, std::next(next));
    }
    run = end;
  }
}

// The older table leaves these letters as they are.
struct LetterRange {
  char16_t first;
  char16_t last;
};
// Both ends belong to a range. The search goes by `last`, so the ranges must be sorted and must
// not overlap. U+1F88 falls between two of them and is therefore looked up in
// kOlderDecompositions.
constexpr LetterRange kKeptByOlderTable[] = {
    {0x01F8, 0x01F9}, {0x0218, 0x021B}, {0x021E, 0x021F}, {0x0226, 0x0233}, {0x0400, 0x0400},
    {0x040D, 0x040D}, {0x0450, 0x0450}, {0x045D, 0x045D}, {0x04EC, 0x04ED}, {0x0622, 0x0626},
    {0x06C0, 0x06C0}, {0x06C2, 0x06C2}, {0x06D3, 0x06D3}, {0x0A33, 0x0A33}, {0x0A36, 0x0A36},
    {0x0DDA, 0x0DDA}, {0x0DDC, 0x0DDE}, {0x1026, 0x1026}, {0x1F82, 0x1F87}, {0x1F8A, 0x1F8F},
    {0x1F92, 0x1F97}, {0x1F9A, 0x1F9F}, {0x1FA2, 0x1FA7}, {0x1FAA, 0x1FAF}, {0xFB1D, 0xFB1D}};

// It spells these otherwise: the iota subscript straight after its Greek letter, Latin letters for
// some Cyrillic ones and their bases, Tibetan vowels in another order.
struct OlderDecomposition {
  char16_t letter;
  std::u16string_view units;
};
// These spellings are final: their units are appended as they stand, neither decomposed further
// nor sorted.
constexpr OlderDecomposition kOlderDecompositions[] = {{0x0344, u"\u0308\u030D"},
                                                       {0x04D4, u"\u00C6"},
                                                       {0x04D5, u"\u00E6"},
                                                       {0x04D8, u"\u018F"},
                                                       {0x04D9, u"\u0259"},
                                                       {0x04DA, u"\u018F\u0308"},
                                                       {0x04DB, u"\u0259\u0308"},
                                                       {0x04E0, u"\u01B7"},
                                                       {0x04E1, u"\u0292"},
                                                       {0x04E8, u"\u019F"},
                                                       {0x04E9, u"\u0275"},
                                                       {0x04EA, u"\u019F\u0308"},
                                                       {0x04EB, u"\u0275\u0308"},
                                                       {0x0F73, u"\u0F72\u0F71"},
                                                       {0x0F75, u"\u0F74\u0F71"},
                                                       {0x0F81, u"\u0F80\u0F71"},
                                                       {0x1F80, u"\u03B1\u0345\u0313"},
                                                       {0x1F81, u"\u03B1\u0345\u0314"},
                                                       {0x1F88, u"\u0391\u0345\u0313"},
                                                       {0x1F89, u"\u0391\u0345\u0314"},
                                                       {0x1F90, u"\u03B7\u0345\u0313"},
                                                       {0x1F91, u"\u03B7\u0345\u0314"},
                                                       {0x1F98, u"\u0397\u0345\u0313"},
                                                       {0x1F99, u"\u0397\u0345\u0314"},
                                                       {0x1FA0, u"\u03C9\u0345\u0313"},
                                                       {0x1FA1, u"\u03C9\u0345\u0314"},
                                                       {0x1FA8, u"\u03A9\u0345\u0313"},
                                                       {0x1FA9, u"\u03A9\u0345\u0314"},
                                                       {0x1FB2, u"\u03B1\u0345\u0300"},
                                                       {0x1FB4, u"\u03B1\u0345\u0301"},
                                                       {0x1FB7, u"\u03B1\u0345\u0342"},
                                                       {0x1FC2, u"\u03B7\u0345\u0300"},
                                                       {0x1FC4, u"\u03B7\u0345\u0301"},
                                                       {0x1FC7, u"\u03B7\u0345\u0342"},
                                                       {0x1FF2, u"\u03C9\u0345\u0300"},
                                                       {0x1FF4, u"\u03BF\u0345\u0301"},
                                                       {0x1FF7, u"\u03C9\u0345\u0342"}};

// Any other letter it decomposes as the format does, but writes the tonos of the letters of the
// Greek block as U+030D.
bool TakesOlderTonos(char32_t codePoint) {
  constexpr char32_t kFirstGreek = 0x370;
  constexpr char32_t kLastGreek = 0x3FF;
  return codePoint >= kFirstGreek && codePoint <= kLastGreek;
}

// Letters that are kept come first, then those with a spelling of their own, and the rest, Hangul
// included, go through AppendDecomposed.
void AppendByOlderTable(std::vector<Character>& out, char32_t codePoint) {
  const auto* kept = std::ranges::lower_bound(kKeptByOlderTable, codePoint, {}, &LetterRange::last);
  if (kept != std::end(kKeptByOlderTable) && kept->first <= codePoint) {
    Append(out, codePoint);
    return;
  }
  const auto* own =
      std::ranges::lower_bound(kOlderDecompositions, codePoint, {}, &OlderDecomposition::letter);
  if (own != std::end(kOlderDecompositions) && own->letter == codePoint) {
    for (std::u16string_view units = own->units; !units.empty();) {
      Append(out, TakeCodePoint(units));
    }
    return;
  }
  constexpr char32_t kTonos = 0x301;
  constexpr char32_t kOlderTonos = 0x30D;
  // The replacement starts here so that marks of earlier characters are left alone. If U+03AC has
  // given U+03B1 U+0301, the list ends in U+03B1 U+030D. The class is not looked up again, since
  // nothing reads it on this path.
  const size_t first = out.size();
  AppendDecomposed(out, codePoint);
  for (size_t i = first; TakesOlderTonos(codePoint) && i < out.size(); ++i) {
    if (out[i].codePoint == kTonos) {
      out[i].codePoint = kOlderTonos;
    }
  }
}

std::u16string Encode(const std::vector<Character>& characters) {
  std::u16string text;
  for (const Character& character : characters) {
    AppendCodePoint(text, character.codePoint);
  }
  return text;
}

// An empty name passes as well. Surrogates lie above the limit, so a name that has them takes the
// long way.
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
  // Sorting has to wait for the whole name, because a mark from a decomposed letter may be
  // followed by one that the name holds separately and that belongs before it. The result can be
  // longer than the name, so callers must check its length.
  PutMarksInCanonicalOrder(characters);
  return Encode(characters);
}

std::u16string DecomposeByOlderTable(std::u16string_view name) {
  if (NothingChanges(name)) {
    return std::u16string(name);
  }
  std::vector<Character> characters;
  for (std::u16string_view rest = name; !rest.empty();) {
    AppendByOlderTable(characters, TakeCodePoint(rest));
  }
  // The marks are not sorted here, as that would undo spellings such as U+0345 before U+0313,
  // which are what sets this form apart.
  return Encode(characters);
}

}  // namespace hfsplus
