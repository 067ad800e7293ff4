#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "test_volume.h"

namespace hfsplus {
namespace {

// The units that a catalog which ignores case passes over.
constexpr char16_t kIgnorables[] =
    u"\u200C\u200D\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u206A\u206B\u206C\u206D\u206E\u206F"
    u"\uFEFF";

// A stored name as such a catalog sorts it, for names of ASCII, marks and those units.
std::string Loosely(const std::string& stored) {
  std::u16string name;
  for (const char16_t unit : Utf8ToUtf16(stored)) {
    if (std::u16string_view(kIgnorables).find(unit) == std::u16string_view::npos) {
      name += unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    }
  }
  return Utf16ToUtf8(name);
}

class HfsPlusCatalogs : public testing::TestWithParam<const char*> {};

// Names come in as Windows writes them, composed, and are stored as the format defines them.
TEST_P(HfsPlusCatalogs, StoreNamesDecomposedAndFindThemInEitherForm) {
  const bool caseSensitive = GetParam() == std::string_view("--hfsx");
  TestVolume volume(GetParam());
  const Tree stored = {{"e\u0301te\u0301.txt", TreeEntry::File(ToBytes("1"))},
                       {"\u1112\u1161\u11AB\u1100\u116E\u11A8", TreeEntry::Directory()},
                       {"\u1112\u1161\u11AB\u1100\u116E\u11A8/A\u030Angstro\u0308m", {}},
                       {"Sauvegarde e\u0301te\u0301.kov", TreeEntry::File(ToBytes("3"))}};
  {
    const auto root = volume.Mount();
    WriteVolumeFile(*root, "\u00E9t\u00E9.txt", ToBytes("1"));
    root->CreateDir(u"\uD55C\uAD6D");
    WriteVolumeFile(*root, "\uD55C\uAD6D/\u00C5ngstr\u00F6m", {});
    WriteVolumeFile(*root, "Sauvegarde e\u0301t\u00E9.kov", ToBytes("2"));
    EXPECT_OUTCOME(root, Create(u"Sauvegarde \u00E9te\u0301.kov", false), 0);
    WriteVolumeFile(*root, "Sauvegarde \u00E9t\u00E9.kov", ToBytes("3"));
    EXPECT_EQ(Differences(ReadTree(*root), stored), "");

    EXPECT_EQ(ReadVolumeFile(*root, "e\u0301te\u0301.txt"), ToBytes("1"));
    EXPECT_EQ(ReadVolumeFile(*root, "\uD55C\uAD6D/A\u030Angstr\u00F6m"), Bytes());
    EXPECT_OUTCOME(root, Rename(u"\u00E9t\u00E9.txt", u"\u00E9t\u00E9:2.txt"), 0);
    EXPECT_EQ(Stat(*root, u"e\u0301te\u0301:2.txt")->FileName(), u"e\u0301te\u0301:2.txt");
    EXPECT_OUTCOME(root, Create(u"\u00C9T\u00C9:2.TXT", false), 0);
    EXPECT_EQ(ReadTree(*root).size(), caseSensitive ? 5u : 4u);
  }
  volume.Check();
}

// Where the format holds two names apart, neither reaches, replaces, removes, renames, links or
// blocks the other's entry. An older table of decompositions stores the first name of each pair as
// the second: Cyrillic letters that do not decompose as their Latin look-alikes, Cyrillic letters
// that do as Latin bases, a tonos as U+030D. Spelled so, with marks out of canonical order, the
// first name of the last pairs sorts as one with the second, whose ignorable unit keeps its marks
// in that order; stored, it does not.
TEST_P(HfsPlusCatalogs, NamesThatTheFormatHoldsApartNeverReachEachOther) {
  const std::pair<const char*, const char*> pairs[] = {
      {"\u04D4ble.txt", "\u00C6ble.txt"},
      {"\u04D5", "\u00E6"},
      {"\u04D8.txt", "\u018F.txt"},
      {"\u04D9", "\u0259"},
      {"\u04E0", "\u01B7"},
      {"\u04E1dir", "\u0292dir"},
      {"\u04E8", "\u019F"},
      {"\u04E9", "\u0275"},
      {"\u04DA", "\u018F\u0308"},
      {"\u04EB", "\u0275\u0308"},
      {"\u03AC", "\u03B1\u030D"},
      {"\u0390", "\u03B9\u0308\u030D"},
      {"\u00E1\u0323", "a\u0301\u200C\u0323"},
      {"a\u0301\u0323", "a\u0301\u200D\u0323"},
      {"\u00F6\u0331", "o\u0308\u200C\u0331"},
      {"A\u0308\u0323.txt", "a\u0308\uFEFF\u0323.txt"}};
  TestVolume volume(GetParam());
  std::vector<std::string> names;
  for (const auto& [given, other] : pairs) {
    names.insert(names.end(),
                 {given, other, given + std::string(" dir"), other + std::string(" dir")});
  }
  const std::vector<std::string> stored = StoredForms(volume.folder, names);
  {
    const auto root = volume.Mount();
    for (size_t i = 0; i < std::size(pairs); ++i) {
      const auto& [given, other] = pairs[i];
      ASSERT_NE(Loosely(stored[4 * i]), Loosely(stored[4 * i + 1])) << given;
      const std::u16string name = Utf8ToUtf16(given);
      const std::string path = std::to_string(i) + "/";
      root->CreateDir(Utf8ToUtf16(std::to_string(i)));
      const auto folder = root->OpenDir(Utf8ToUtf16(std::to_string(i)));
      WriteVolumeFile(*root, path + other, ToBytes("other"));
      EXPECT_OUTCOME(folder, GetIterator(name), FileError::NotFound) << given;
      EXPECT_OUTCOME(folder, Remove(name), FileError::NotFound) << given;
      EXPECT_OUTCOME(folder, Rename(name, u"renamed"), FileError::NotFound) << given;
      EXPECT_OUTCOME(folder, SetUnixPermissions(name, 0100600), FileError::NotFound) << given;
      EXPECT_OUTCOME(folder, CreateHardLink(u"link", name), FileError::NotFound) << given;
      WriteVolumeFile(*root, path + "moved", ToBytes("given"));
      EXPECT_OUTCOME(folder, CreateHardLink(name, u"moved"), 0) << given;
      EXPECT_OUTCOME(folder, Remove(name), 0) << given;
      EXPECT_OUTCOME(folder, Rename(u"moved", name), 0) << given;
      EXPECT_OUTCOME(folder, Remove(name), 0) << given;
      WriteVolumeFile(*root, path + given, ToBytes("given"));
      EXPECT_OUTCOME(folder, CreateDir(Utf8ToUtf16(names[4 * i + 3])), 0) << given;
      EXPECT_OUTCOME(folder, CreateDir(Utf8ToUtf16(names[4 * i + 2])), 0) << given;
      EXPECT_EQ(
          Differences(ReadTree(*folder), {{stored[4 * i], TreeEntry::File(ToBytes("given"))},
                                          {stored[4 * i + 1], TreeEntry::File(ToBytes("other"))},
                                          {stored[4 * i + 2], TreeEntry::Directory()},
                                          {stored[4 * i + 3], TreeEntry::Directory()}}),
          "")
          << given;
    }
  }
  volume.Check();
}

// Names of a letter and two marks, in every order and case and with the first mark composed,
// against three folders of entries with an ignorable unit between their marks: those whose marks
// are out of canonical order; all of them; those out of order beside the names with no ignorable
// unit. Each name reaches the entry whose stored form is its own, up to case and ignorable units
// where the catalog ignores case, or none.
TEST_P(HfsPlusCatalogs, ANameOfMarksReachesOnlyAnEntryOfTheSameName) {
  const bool ignoresCase = GetParam() != std::string_view("--hfsx");
  const std::u16string marks = u"\u0301\u0308\u0323\u0331\u031B";
  const std::u16string_view ignorables = kIgnorables;
  const std::pair<char16_t, char16_t> composed[] = {{u'\u00E1', u'\u0301'}, {u'\u00C1', u'\u0301'},
                                                    {u'\u00E4', u'\u0308'}, {u'\u00C4', u'\u0308'},
                                                    {u'\u1EA1', u'\u0323'}, {u'\u1EA0', u'\u0323'}};
  // Each entry with the name of its marks without an ignorable unit, then the other names.
  std::vector<std::u16string> names;
  for (const char16_t first : marks) {
    for (const char16_t second : marks) {
      if (first != second) {
        const size_t n = names.size();
        names.push_back({u'a', first, ignorables[n % ignorables.size()], second});
        names.push_back({u'a', first, second});
      }
    }
  }
  const size_t entries = names.size();
  for (size_t i = 0; i < entries; i += 2) {
    const char16_t first = names[i][1];
    const char16_t second = names[i][3];
    names.push_back({u'A', first, second});
    names.push_back({u'A', first, ignorables[(i + 5) % ignorables.size()], second});
    for (const auto& [letter, mark] : composed) {
      if (mark == first) {
        names.push_back({letter, second});
      }
    }
  }
  std::vector<std::string> texts;
  for (const std::u16string& name : names) {
    texts.push_back(Utf16ToUtf8(name));
  }
  TestVolume volume(GetParam());
  const std::vector<std::string> stored = StoredForms(volume.folder, texts);
  const auto keyOf = [&](size_t i) { return ignoresCase ? Loosely(stored[i]) : stored[i]; };
  // By key, as a folder can hold only one name of each.
  using Folder = std::map<std::string, std::string>;
  Folder apart;
  Folder alone;
  Folder beside;
  for (size_t i = 0; i < entries; i += 2) {
    ASSERT_EQ(stored[i], texts[i]);
    alone.emplace(keyOf(i), stored[i]);
    beside.emplace(keyOf(i + 1), stored[i + 1]);
    if (keyOf(i) != keyOf(i + 1)) {
      apart.emplace(keyOf(i), stored[i]);
    }
  }
  beside.insert(apart.begin(), apart.end());
  std::string wrong;
  {
    const auto root = volume.Mount();
    for (const auto& [folderName, folderEntries] :
         {std::pair("apart", apart), std::pair("alone", alone), std::pair("beside", beside)}) {
      root->CreateDir(Utf8ToUtf16(folderName));
      const auto folder = root->OpenDir(Utf8ToUtf16(folderName));
      std::map<std::string, uint64_t> ids;
      Tree expected;
      for (const auto& [key, entry] : folderEntries) {
        WriteVolumeFile(*folder, entry, ToBytes(entry));
        ids[key] = Stat(*folder, Utf8ToUtf16(entry))->InodeId();
        expected[entry] = TreeEntry::File(ToBytes(entry));
      }
      for (size_t i = 0; i < names.size(); ++i) {
        const auto own = ids.find(keyOf(i));
        const auto entry = folder->GetIterator(names[i]);
        const Common::Error& error = folder->GetError();
        const bool isRight = own == ids.end() ? error.Is(FileError::NotFound)
                                              : error.Is(0) && entry->InodeId() == own->second;
        if (!isRight) {
          wrong += std::string(folderName) + "/" + texts[i] + "\n";
        }
      }
      EXPECT_EQ(Differences(ReadTree(*folder), expected), "");
    }
  }
  EXPECT_EQ(wrong, "");
  volume.Check();
}

// What the older table spells otherwise but means the same text, such as marks out of canonical
// order, is one name: the composed text reaches the entry stored so, and a create opens it.
TEST_P(HfsPlusCatalogs, ASpellingOfTheSameTextReachesItsEntry) {
  const std::string spelled = "\u03B1\u0345\u0301.txt";
  const std::string composed = "\u1FB4.txt";
  const TempDir host;
  ASSERT_EQ(StoredForms(host, {spelled})[0], StoredForms(host, {composed})[0]);
  WriteHostFile(host / spelled, ToBytes("stored"));
  TestVolume volume(std::string(GetParam()) + " --add " + Quote(host / spelled));
  {
    const auto root = volume.Mount();
    EXPECT_EQ(ReadVolumeFile(*root, composed), ToBytes("stored"));
    WriteVolumeFile(*root, composed, ToBytes("ours"));
    EXPECT_EQ(Differences(ReadTree(*root), {{spelled, TreeEntry::File(ToBytes("ours"))}}), "");
  }
  volume.Check();
}

INSTANTIATE_TEST_SUITE_P(All, HfsPlusCatalogs, testing::Values("", "--hfsx"));

// Other writers may have left names composed; they read and change as they are.
TEST(HfsPlusNames, ComposedNamesOfOtherWritersStillRead) {
  const TempDir host;
  WriteHostFile(host / "\u00E9t\u00E9.txt", ToBytes("composed"));
  TestVolume volume("--add " + Quote(host / "\u00E9t\u00E9.txt"));
  {
    const auto root = volume.Mount();
    EXPECT_EQ(
        Differences(ReadTree(*root), {{"\u00E9t\u00E9.txt", TreeEntry::File(ToBytes("composed"))}}),
        "");
    // The format's table of cases leaves composed letters alone.
    EXPECT_EQ(ReadVolumeFile(*root, "\u00E9T\u00E9.TXT"), ToBytes("composed"));
    EXPECT_OUTCOME(root, CreateDir(u"\u00E9t\u00E9.txt"), FileError::AlreadyExists);
    EXPECT_OUTCOME(root, CreateSymLink(u"\u00E9t\u00E9.txt", u"x"), FileError::AlreadyExists);
    WriteVolumeFile(*root, "\u00E9t\u00E9.txt", ToBytes("changed"));
    EXPECT_EQ(ReadTree(*root).size(), 1u);
    EXPECT_OUTCOME(root, Rename(u"\u00E9t\u00E9.txt", u"\u00E9t\u00E9.txt"), 0);
    EXPECT_EQ(Differences(ReadTree(*root),
                          {{"e\u0301te\u0301.txt", TreeEntry::File(ToBytes("changed"))}}),
              "");
  }
  volume.Check();
}

// A listed entry stays itself: once it has gone, a name that sorts as one with its name, without
// regard to case, does not take its place.
TEST(HfsPlusNames, AListedEntryThatHasGoneOpensNoOtherEntry) {
  TestVolume volume;
  const auto root = volume.Mount();
  WriteVolumeFile(*root, "abc", ToBytes("old"));
  const auto listed = Stat(*root, u"abc");
  const uint64_t id = listed->InodeId();
  root->Remove(u"abc");
  WriteVolumeFile(*root, "ABC", ToBytes("new"));
  EXPECT_EQ(listed->InodeId(), id);
  EXPECT_OUTCOME(root, OpenIO(listed.get(), /*share=*/false), FileError::NotFound);
  EXPECT_EQ(ReadVolumeFile(*root, "ABC"), ToBytes("new"));
}

// A hard link to a folder is left as it reads: an empty file.
TEST(HfsPlusNames, ThePrivateFoldersOfHardLinksAreHidden) {
  TestVolume volume("--macos-folders");
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), {{"linked folder", {}}}), "");
  volume.Check();
}

}  // namespace
}  // namespace hfsplus
