/*
 * Checks the parts of the driver that need no mounted volume: key order, name decomposition, time
 * conversion, the block bitmap and the replay table. Expected values come from short tables, from
 * a script that answers one line for each name, or from a plain string or vector that takes the
 * same changes as the real structure. The randomised tests use a fixed seed and compare after each
 * step, so a failure shows at the step that caused it.
 */
#include <algorithm>
#include <numeric>
#include <sstream>
#include <vector>

#include "common/text.h"
#include "file/filesys/hfsplus/bitmap.h"
#include "file/filesys/hfsplus/decomposition.h"
#include "file/filesys/hfsplus/hfs_time.h"
#include "file/filesys/hfsplus/keys.h"
#include "file/filesys/hfsplus/remap_table.h"
#include "support/expect.h"
#include "support/host.h"

namespace hfsplus {
namespace {

using namespace std::string_view_literals;

// Keys of names as they are stored.
Bytes CatalogKeyOf(uint32_t parentId, std::u16string_view name) {
  return MakeCatalogKey(parentId, HFSPlusString::ConvertFrom(name, HFSPlusString::Form::Raw));
}

Bytes AttributeKeyOf(uint32_t fileId, std::u16string_view name, uint32_t startBlock = 0) {
  return MakeAttributeKey(fileId, startBlock,
                          HFSPlusString::ConvertFrom(name, HFSPlusString::Form::Raw));
}

// Compares each pair both ways and each key with itself. The list must be strictly ascending,
// since two equal keys in it would contradict their indices.
void ExpectAscending(const KeyFormat& format, const std::vector<Bytes>& keys) {
  for (size_t a = 0; a < keys.size(); ++a) {
    for (size_t b = 0; b < keys.size(); ++b) {
      EXPECT_TRUE(format.compare(keys[a], keys[b]) == (a <=> b)) << a << " against " << b;
    }
  }
}

TEST(HfsPlusKeys, SortAsTheFormatRequires) {
  // The parent decides first and is compared unsigned, so 0x80000000 follows 17. Within a parent
  // case is ignored, a NUL sorts behind the other names here, and the precomposed U+00C9 and
  // U+00E9 stay distinct. Without the sv suffix the literal would end at its NUL and be empty.
  ExpectAscending(
      kCaseInsensitiveCatalogKeys,
      {CatalogKeyOf(16, u""), CatalogKeyOf(16, u"abc"), CatalogKeyOf(16, u"ABCD"),
       CatalogKeyOf(16, u"Zeta"), CatalogKeyOf(16, u"\u00C9"), CatalogKeyOf(16, u"\u00E9"),
       CatalogKeyOf(16, u"\0"sv), CatalogKeyOf(17, u"a"), CatalogKeyOf(0x80000000, u"")});
  // U+200C is skipped and case is folded, Cyrillic included, so these are equal although the first
  // is one unit longer.
  EXPECT_TRUE(kCaseInsensitiveCatalogKeys.compare(CatalogKeyOf(2, u"Re\u0301\u200Csum\u0416"),
                                                  CatalogKeyOf(2, u"rE\u0301SUM\u0436")) == 0);
  // Here units compare by value: NUL, B (0x42), a (0x61), U+0100.
  ExpectAscending(kBinaryCatalogKeys, {CatalogKeyOf(2, u"\0"sv), CatalogKeyOf(2, u"B"),
                                       CatalogKeyOf(2, u"a"), CatalogKeyOf(2, u"\u0100")});
  // File id, then fork, then start block: block 0 of the resource fork follows block 900 of the
  // data fork of the same file.
  ExpectAscending(kExtentKeys,
                  {MakeExtentKey(ForkType::Data, 16, 8), MakeExtentKey(ForkType::Data, 16, 900),
                   MakeExtentKey(ForkType::Resource, 16, 0), MakeExtentKey(ForkType::Data, 17, 0)});
  // File id, then name by value, then start block: "a" at block 9 still precedes "ab" at block 0.
  ExpectAscending(kAttributeKeys,
                  {AttributeKeyOf(16, u"B"), AttributeKeyOf(16, u"a"), AttributeKeyOf(16, u"a", 9),
                   AttributeKeyOf(16, u"ab"), AttributeKeyOf(17, u"")});
}

// Every character, and marks that must change places, against an independent normaliser.
TEST(HfsPlusNames, AreDecomposedAsUnicode32DidOutsideTheRangesThatStay) {
  std::vector<std::u16string> names;
  // Later planes hold nothing that decomposes or combines.
  for (char32_t codePoint = 0x80; codePoint < 0x30000; ++codePoint) {
    // Surrogates are not characters and have no UTF-8 form, which the script's input needs.
    if (codePoint < 0xD800 || codePoint > 0xDFFF) {
      AppendCodePoint(names.emplace_back(), codePoint);
    }
  }
  // Marks behind a base are sorted by combining class: a, U+0301 (class 230), U+0323 (220), b has
  // to become a, U+0323, U+0301, b.
  for (const char16_t* name : {u"a\u0301\u0323b", u"\u1EC7\u0301\u0316", u"\uD55C\u0300\u0334",
                               u"\u212B\u0323\u0301", u"\u0344\u0323", u"x\u20D0\u0316\u05B0\u05B1",
                               u"\U0001D160\u0323", u"Sauvegarde \u00E9t\u00E9.kov"}) {
    names.emplace_back(name);
  }
  const TempDir folder;
  std::string input;
  for (const std::u16string& name : names) {
    input += Utf16ToUtf8(name) + "\n";
  }
  WriteHostFile(folder / "names", ToBytes(input));
  std::istringstream expected(RunChecked(Quote(SourcePath("tests/oracle/hfsplus_decompose.py")) +
                                         " <" + Quote(folder / "names")));
  int differences = 0;
  for (const std::u16string& name : names) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    // The count rises only on a difference and goes on silently after 20, so one wrong rule
    // doesn't flood the log.
    if (Decompose(name) != Utf8ToUtf16(line) && ++differences <= 20) {
      ADD_FAILURE() << Utf16ToUtf8(name) << " becomes " << Utf16ToUtf8(Decompose(name));
    }
  }
  EXPECT_EQ(differences, 0);
  // UTF-8 can't carry these to the script, so the answer is written out: unpaired halves stay and
  // only U+00E9 is split.
  const std::u16string loneSurrogates = {0xDC00, u'a', 0xE9, 0xD800};
  EXPECT_EQ(Decompose(loneSurrogates), (std::u16string{0xDC00, u'a', u'e', 0x301, 0xD800}));
}

TEST(HfsPlusNames, CountTheirStoredFormAgainstTheLimit) {
  const auto stored = [](std::u16string_view name) {
    return HFSPlusString::ConvertFrom(name).ConvertTo(HFSPlusString::Form::Raw);
  };
  EXPECT_EQ(stored(u"\u00E9:x"), u"e\u0301/x");
  EXPECT_EQ(HFSPlusString::ConvertFrom(u"\u00E9", HFSPlusString::Form::AsGiven).Length(), 1);
  EXPECT_EQ(HFSPlusString::ConvertFrom(u"\u00E9", HFSPlusString::Form::Raw).Length(), 1);
  // Each U+00E9 is stored as two units: 127 of them make 254, but 128 make 256, one more than the
  // 255 allowed.
  EXPECT_EQ(stored(std::u16string(127, u'\u00E9')).size(), 254u);
  EXPECT_THROWS_CODE(HFSPlusString::ConvertFrom(std::u16string(128, u'\u00E9')),
                     FileError::NotSupported);
}

TEST(HfsPlusTimes, RoundTowardsZeroOnBothSidesOf1970) {
  // Times before 1970 are negative values wrapped to unsigned. -1500 ms becomes -1 s, hence
  // 2082844800 - 1; rounding down would give -2 s and 2082844798.
  EXPECT_EQ(HFSTimeToMs(0), static_cast<uint64_t>(-2'082'844'800'000));
  EXPECT_EQ(MsToHFSTime(static_cast<uint64_t>(-1500)), 2'082'844'799u);
  EXPECT_EQ(MsToHFSTime(1500), 2'082'844'801u);
}

// One character for each block: '#' is used.
Bitmap BitmapOf(std::string_view picture) {
  Bytes bytes((picture.size() + 7) / 8);
  for (size_t i = 0; i < picture.size(); ++i) {
    // The lowest block is the top bit of its byte: block 9 is 0x80 >> 1 = 0x40 in byte 1.
    bytes[i / 8] |= picture[i] == '#' ? 0x80 >> i % 8 : 0;
  }
  return Bitmap(bytes, static_cast<uint32_t>(picture.size()));
}

TEST(HfsPlusBitmap, ChoosesTheFirstRunThenAnExactFitThenTheLongest) {
  // Five blocks are wanted. In the second picture the run of 7 at block 5 loses to the exact 5 at
  // block 13; in the third nothing fits, so the longest run wins. The last three show that runs
  // are clipped to the area and that a full area gives an empty extent.
  const struct {
    std::string_view picture;
    Extent area;
    Extent expected;
  } cases[] = {
      {"#..........#.......#", {0, 20}, {1, 10}},
      {"#...#.......#.....#", {0, 19}, {13, 5}},
      {"#..#...#..", {0, 10}, {4, 3}},
      {"............", {9, 3}, {9, 3}},
      {".....###..", {5, 5}, {8, 2}},
      {".....###..", {5, 3}, {}},
  };
  for (const auto& [picture, area, expected] : cases) {
    EXPECT_EQ(BitmapOf(picture).FindFreeAreaInArea(5, area), expected) << picture;
  }
}

TEST(HfsPlusBitmap, KeepsItsIndexInStepAndRefusesBitsThatWouldNotFlip) {
  std::string picture(77, '.');
  Bitmap bitmap = BitmapOf(picture);
  TestRandom random(1);
  for (int step = 0; step < 3000; ++step) {
    const Extent area{static_cast<uint32_t>(random.Below(77)),
                      static_cast<uint32_t>(random.Between(1, 4))};
    const bool use = random.Below(2) == 0;
    const Common::Error error =
        ErrorThrownBy([&] { use ? bitmap.SetAreaAsUsed(area) : bitmap.SetAreaAsFree(area); });
    // An area that starts at 76 with a count above 1 runs past the end. The substring is then
    // shorter than the count, so the comparison fails and a refusal is expected. The picture stays
    // as it was, which makes the checks below prove that a refused call changed nothing.
    if (picture.substr(area.start, area.count) == std::string(area.count, use ? '.' : '#')) {
      ASSERT_OK(error);
      picture.replace(area.start, area.count, area.count, use ? '#' : '.');
    } else {
      EXPECT_CODE(error, FileError::Corrupted);
    }
    const Bitmap rebuilt = BitmapOf(picture);
    ASSERT_TRUE(EqualBytes(bitmap.RawData(), rebuilt.RawData()));
    ASSERT_EQ(bitmap.FreeCount(), static_cast<uint32_t>(std::ranges::count(picture, '.')));
    ASSERT_EQ(bitmap.LongestFreeArea(), rebuilt.LongestFreeArea());
  }
}

TEST(HfsPlusRemapTable, MapsEverySectorToItsNewestCopy) {
  TestRandom random(1);
  std::vector<uint64_t> sources(300);
  std::iota(sources.begin(), sources.end(), 0);
  HFSPlusReplayItemsMap table;
  for (uint64_t source = 1000; source < 9000; source += 100) {
    // Targets stay below 280 and counts within 20, so a run ends by sector 299. Sources lie 100
    // apart, so no two copies join into one run.
    const HFSPlusReplayItem item{random.Below(280), source, random.Between(1, 20)};
    table.Insert(item);
    std::iota(&sources[item.target], &sources[item.target] + item.count, source);

    // A lookup may answer fewer than the 10 sectors asked for, where the next one lives elsewhere,
    // but at least one. After 10 sectors from 1000 go to target 50, sector 53 is read from 1003.
    for (uint64_t first = 0; first < 290; ++first) {
      const HFSPlusReplayItem run = table.RemapLookup(first, 10);
      ASSERT_TRUE(run.count >= 1 && run.count <= 10);
      for (uint64_t i = 0; i < run.count; ++i) {
        ASSERT_EQ(run.source + i, sources[first + i]);
      }
    }
  }
}

}  // namespace
}  // namespace hfsplus
