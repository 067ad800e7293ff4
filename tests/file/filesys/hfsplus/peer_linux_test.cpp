// The Linux driver, in user-mode Linux, writes volumes for us and reads ours.
#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/filesys/random_changes.h"
#include "test_volume.h"

namespace hfsplus {
namespace {

// False when user-mode Linux cannot run on this machine. In the script, $host is the volume's
// folder. Linux decomposes names as the format asks, unless told not to.
bool RunInLinux(TestVolume& volume, const std::string& script,
                const std::string& options = "decompose") {
  constexpr int kCannotStart = 77;
  WriteHostFile(volume.folder / "script",
                ToBytes("host=" + Quote(volume.folder.Path()) + "\n" + script));
  const ToolResult result =
      RunTool(Oracle("run_in_linux.sh") + Quote(volume.image) + " 'cdrom nls_utf8 hfsplus' " +
              options + " " + Quote(volume.folder / "script"));
  if (result.exitCode != 0 && result.exitCode != kCannotStart) {
    throw std::runtime_error(result.output + result.errors);
  }
  // Linux may leave the alternate header marked as in use.
  volume.disk->Poke(volume.AlternateHeaderOffset(), AsBytes(volume.Header()));
  return result.exitCode == 0;
}

#define RUN_IN_LINUX_OR_SKIP(volume, ...)              \
  if (!RunInLinux(volume, __VA_ARGS__)) {              \
    GTEST_SKIP() << "User-mode Linux cannot run here"; \
  }

// One a line, as the scripts read them with mapfile.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  WriteHostFile(path, ToBytes(text));
}

TEST(HfsPlusAndLinux, WeReadAndChangeWhatLinuxWrote) {
  TestVolume volume("--clump 4096");
  Bytes data;
  for (int i = 10; i < 50; ++i) {
    Append(data, ToBytes(std::string(4094, ' ') + std::to_string(i)));
  }
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    for i in {10..49}; do
      printf %4096d $i >>a
      printf %4096d $i >>b
    done
    mkdir dir
    for i in {100..199}; do echo -n $i >dir/$i; done
    setfattr -n user.note -v hello a
    ln a dir/link
    ln b dir/other
    ln -s ../b dir/symlink)");
  Tree tree = {{"dir", TreeEntry::Directory()}, {"dir/symlink", TreeEntry::SymLink("../b")}};
  for (const char* name : {"a", "b", "dir/link", "dir/other"}) {
    tree[name] = TreeEntry::File(data);
  }
  for (int i = 100; i < 200; ++i) {
    tree["dir/" + std::to_string(i)] = TreeEntry::File(ToBytes(std::to_string(i)));
  }
  EXPECT_GE(volume.Check()["extents.records"], 8);
  {
    const auto root = volume.Mount();
    EXPECT_EQ(Differences(ReadTree(*root), tree), "");
    const Streams streams = BackUp(*root, u"a");
    EXPECT_EQ(streams[1], std::pair(4, data));
    EXPECT_EQ(ExtendedAttributesIn(streams).back(),
              std::pair(std::string("user.note"), ToBytes("hello")));
    EXPECT_OUTCOME(root, CreateHardLink(u"third", u"a"), 0);
    EXPECT_EQ(Stat(*root, u"a")->HardLinkCount(), 3u);
    tree["third"] = tree["a"];
    RandomChanges({}, tree).RemoveAll(*root);
  }
  auto figures = volume.Check();
  EXPECT_EQ(figures["catalog.records"], 4);
  EXPECT_EQ(figures["attributes.records"], 0);
}

TEST(HfsPlusAndLinux, LinuxFindsAndChangesWhatWeWrote) {
  TestVolume volume("--node-size 1024 --clump 4096");
  RandomChanges changes({.maxFileSize = 16 * kKiB,
                         .maxEntries = 80,
                         .maxNameLength = 80,
                         .hardLinks = true,
                         .symLinks = true,
                         .renameTrees = false});
  changes.Apply(*volume.Mount(), 500);
  auto figures = volume.Check();
  EXPECT_GE(figures["catalog.depth"], 3);
  EXPECT_GE(figures["catalog.extents"], 9);
  WriteHostTree(volume.folder / "tree", changes.Expected());
  RUN_IN_LINUX_OR_SKIP(volume, "diff -r --no-dereference . $host/tree; rm -r ./*; echo -n x >new");
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), {{"new", TreeEntry::File(ToBytes("x"))}}), "");
}

// Linux decomposes the names it is given, as the format asks; so do we.
TEST(HfsPlusAndLinux, EachFindsByTheirComposedNamesTheFilesTheOtherCreated) {
  const std::vector<std::string> names = {"\u00E9t\u00E9.txt",
                                          "Sauvegarde \u00E9t\u00E9.kov",
                                          "\uD55C\uAD6D\uC5B4.txt",
                                          "\u00C5ngstr\u00F6m",
                                          "\u00F1and\u00FA",
                                          "\u01D6\u1EC7",
                                          "cafe\u0301 given decomposed"};
  TestVolume volume;
  WriteLines(volume.folder / "names", names);
  {
    const auto root = volume.Mount();
    root->CreateDir(u"ours");
    for (const std::string& name : names) {
      WriteVolumeFile(*root, "ours/" + name, ToBytes(name));
    }
  }
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/names
    mkdir theirs
    for name in "${names[@]}"; do
      [[ $(cat "ours/$name") == "$name" ]]
      echo -n "$name" >"theirs/$name"
    done
    [[ $(ls -U ours) == $(ls -U theirs) ]])");
  volume.Check();
  const auto root = volume.Mount();
  for (const std::string& name : names) {
    EXPECT_EQ(ReadVolumeFile(*root, "theirs/" + name), ToBytes(name)) << name;
  }
}

// Linux takes some names as they come and decomposes others by an older table, without putting
// marks in order, so one folder can hold two names that mean one text. Each stays its own entry:
// a listed or typed name reaches, changes and removes the file stored under those very units.
class HfsPlusSpellings : public testing::TestWithParam<const char*> {};

TEST_P(HfsPlusSpellings, NamesThatMeanOneTextEachReachOnlyTheirOwnFile) {
  TestVolume volume(GetParam());
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mkdir d
    echo -n composed >$'d/\u01F8'
    echo -n decomposed >$'d/N\u0300'
    echo -n unordered >$'d/a\u0301\u0323'
    echo -n ordered >$'d/\u1EA1\u0301'
    mkdir -p $'e/\u01F8/composed' $'e/N\u0300/decomposed')");
  const Tree stored = {{"\u01F8", TreeEntry::File(ToBytes("composed"))},
                       {"N\u0300", TreeEntry::File(ToBytes("decomposed"))},
                       {"a\u0301\u0323", TreeEntry::File(ToBytes("unordered"))},
                       {"a\u0323\u0301", TreeEntry::File(ToBytes("ordered"))}};
  {
    const auto root = volume.Mount();
    const auto folder = root->OpenDir(u"d");
    EXPECT_EQ(Differences(ReadTree(*folder), stored), "");
    const std::pair<const char*, const char*> typed[] = {{"\u01F8", "composed"},
                                                         {"N\u0300", "decomposed"},
                                                         {"a\u0301\u0323", "unordered"},
                                                         {"a\u0323\u0301", "ordered"},
                                                         {"\u1EA1\u0301", "ordered"}};
    for (const auto& [name, content] : typed) {
      EXPECT_EQ(ReadVolumeFile(*folder, name), ToBytes(content)) << name;
    }
    EXPECT_OUTCOME(folder, SetUnixPermissions(u"\u01F8", 0100600), 0);
    EXPECT_OUTCOME(folder, CreateHardLink(u"link", u"\u01F8"), 0);
    EXPECT_OUTCOME(folder, Rename(u"\u01F8", u"\u01F8"), 0);
    EXPECT_OUTCOME(folder, Rename(u"\u01F8", u"moved"), 0);
    EXPECT_OUTCOME(folder, Remove(u"a\u0301\u0323"), 0);
    EXPECT_EQ(Differences(ReadTree(*root->OpenDir(u"e")),
                          {{"\u01F8", TreeEntry::Directory()},
                           {"\u01F8/composed", TreeEntry::Directory()},
                           {"N\u0300", TreeEntry::Directory()},
                           {"N\u0300/decomposed", TreeEntry::Directory()}}),
              "");
    EXPECT_OUTCOME(root, RemoveDir(u"e/\u01F8/composed"), 0);
  }
  volume.Check();
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    cd d
    [[ $(ls | wc -l) == 4 && $(cat moved) == composed && ! -e $'a\u0301\u0323' ]]
    [[ $(cat link) == composed && $(stat -c %h moved) == 2 ]]
    [[ $(cat $'a\u0323\u0301') == ordered ]]
    [[ $(stat -c %a moved) == 600 && $(stat -c %a $'N\u0300') != 600 ]]
    [[ -d $'../e/N\u0300/decomposed' && ! -e $'../e/\u01F8/composed' ]])",
                       "nodecompose");
}

// Linux writes each name of the list into d, with the name as its content.
constexpr char kWriteNames[] = R"(
    mapfile -t names <$host/names
    mkdir d
    for name in "${names[@]}"; do echo -n "$name" >"d/$name"; done)";

// Then Linux finds the entries that a create by those names opened changed, and its own entries
// beside the others as it left them.
constexpr char kFindOursAndTheirs[] = R"(
    mapfile -t names <$host/names
    mapfile -t apart <$host/apart
    declare -A kept
    for name in "${apart[@]}"; do kept[$name]=1; done
    for name in "${names[@]}"; do
      if [[ ${kept[$name]:-} ]]; then
        [[ $(cat "d/$name") == "$name" ]]
      else
        [[ $(cat "d/$name") == "ours $name" ]]
      fi
    done
    [[ $(ls d | wc -l) == $((${#names[@]} + ${#apart[@]})) ]])";

// Each name is given to us as typed after Linux wrote it. Where the format holds Linux's spelling
// and the name as one, the name reaches Linux's entry and a create opens it. Where it holds them
// apart, the name reaches nothing and a create adds an entry beside Linux's, which its listed name
// still reaches unchanged. Answers the names of that second kind; `apart` in the volume's folder
// lists them for kFindOursAndTheirs.
std::vector<std::string> CreateBesideWhatLinuxWrote(TestVolume& volume,
                                                    const std::vector<std::string>& names) {
  const auto root = volume.Mount();
  const auto folder = root->OpenDir(u"d");
  std::map<std::string, std::string> spellingOf;
  for (const auto& [stored, entry] : ReadTree(*folder)) {
    spellingOf[std::string(entry.content.begin(), entry.content.end())] = stored;
  }
  std::vector<std::string> forms = names;
  for (const std::string& name : names) {
    forms.push_back(spellingOf[name]);
  }
  forms = StoredForms(volume.folder, forms);
  std::vector<std::string> apart;
  std::string wrong;
  Tree expected;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string& spelling = spellingOf[name];
    const bool isOneName = forms[i] == forms[names.size() + i];
    const std::string reached = isOneName ? name : spelling;
    try {
      if (ReadVolumeFile(*folder, reached) != ToBytes(name) ||
          (!isOneName && !HasCode((folder->GetIterator(Utf8ToUtf16(name)), folder->GetError()),
                                  FileError::NotFound))) {
        wrong += name + "\n";
      }
      WriteVolumeFile(*folder, name, ToBytes("ours " + name));
    } catch (const Common::Error&) {
      wrong += name + "\n";
    }
    expected[spelling] = TreeEntry::File(ToBytes(isOneName ? "ours " + name : name));
    if (!isOneName) {
      expected[forms[i]] = TreeEntry::File(ToBytes("ours " + name));
      apart.push_back(name);
    }
  }
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(Differences(ReadTree(*folder), expected), "");
  WriteLines(volume.folder / "apart", apart);
  return apart;
}

// Linux leaves marks in the order given, which means the same text, and writes the tonos of Greek
// letters as U+030D, which the format holds for another mark.
TEST_P(HfsPlusSpellings, NamesLinuxDecomposedByItsOwnTableAreFoundByTheTextTheyMean) {
  const std::vector<std::string> names = {"\u03AC",
                                          "\u0390",
                                          "\u038E\u03BD",
                                          "\u00E1\u0323",
                                          "photo \u03CE.jpg",
                                          "\u00C9t\u00E9",
                                          "\u00EEnv\u0103\u021B\u0103tur\u0103"};
  TestVolume volume(GetParam());
  WriteLines(volume.folder / "names", names);
  RUN_IN_LINUX_OR_SKIP(volume, kWriteNames);
  EXPECT_EQ(CreateBesideWhatLinuxWrote(volume, names),
            std::vector<std::string>({names[0], names[1], names[2], names[4]}));
  volume.Check();
  RUN_IN_LINUX_OR_SKIP(volume, kFindOursAndTheirs);
}

// The letters that Linux spells as another name: U+0344 and the Greek letters with a tonos, which
// it writes as U+030D, U+1FF4, which it writes with an omicron, the Cyrillic letters that it writes
// with Latin ones, and letters of Bengali, Gurmukhi, Oriya, Thai and Lao that it writes as two; and
// marks and signs that it writes as others.
constexpr char32_t kSpelledAsAnotherName[] = {
    0x0310, 0x0344, 0x0385, 0x0386, 0x0388, 0x0389, 0x038A, 0x038C, 0x038E, 0x038F,
    0x0390, 0x03AC, 0x03AD, 0x03AE, 0x03AF, 0x03B0, 0x03CC, 0x03CD, 0x03CE, 0x03D3,
    0x04D4, 0x04D5, 0x04D8, 0x04D9, 0x04DA, 0x04DB, 0x04E0, 0x04E1, 0x04E8, 0x04E9,
    0x04EA, 0x04EB, 0x09B0, 0x0A5C, 0x0B5F, 0x0E33, 0x0EB3, 0x0F77, 0x0F79, 0x1FF4};

// Linux writes it as U+0000, which a listing gives and no name passes.
constexpr char32_t kWrittenAsNul = 0x2400;

// Linux's table leaves some letters composed, spells or orders the marks of others otherwise,
// writes a tonos as U+030D and some letters as others. Linux first writes every letter from U+00C0
// up, after a number and before a letter that it decomposes as the format does, into a folder of
// empty files. Each name that it spelled otherwise than the format, and each letter that the format
// decomposes, written again by Linux, is then found by its composed text where that means Linux's
// spelling, and otherwise reaches nothing and is created beside Linux's file.
TEST_P(HfsPlusSpellings, EveryLetterThatLinuxWroteIsFoundByItsComposedTextWhereItMeansTheSame) {
  std::vector<char32_t> codePoints;
  std::vector<std::string> letters;
  std::vector<std::string> typed;
  for (char32_t codePoint = 0xC0; codePoint <= 0xFFFF; ++codePoint) {
    if (codePoint < 0xD800 || codePoint > 0xDFFF) {
      std::u16string letter;
      AppendCodePoint(letter, codePoint);
      codePoints.push_back(codePoint);
      letters.push_back(Utf16ToUtf8(letter));
      typed.push_back(std::to_string(typed.size()) + " " + letters.back() + "\u00E9");
    }
  }
  TestVolume volume(std::string(GetParam()) + " --size " + std::to_string(128 << 20));
  WriteLines(volume.folder / "typed", typed);
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/typed
    mkdir all
    for name in "${names[@]}"; do : >"all/$name"; done)");
  // A listed name in UTF-8 stops at a U+0000.
  std::vector<std::string> spelled(typed.size());
  const size_t nul = std::ranges::find(codePoints, kWrittenAsNul) - codePoints.begin();
  {
    const auto all = volume.Mount()->OpenDir(u"all");
    for (const auto& [name, entry] : ReadTree(*all)) {
      spelled.at(std::stoul(name)) = name;
    }
    EXPECT_EQ(spelled[nul], std::to_string(nul) + " ");
    EXPECT_OUTCOME(all, GetIterator(Utf8ToUtf16(typed[nul])), FileError::NotFound);
    WriteVolumeFile(*all, typed[nul], ToBytes("ours"));
    EXPECT_EQ(ReadTree(*all).size(), typed.size() + 1);
  }
  std::vector<std::string> forms = letters;
  forms.insert(forms.end(), typed.begin(), typed.end());
  forms = StoredForms(volume.folder, forms);
  std::vector<std::string> names;
  for (size_t i = 0; i < letters.size(); ++i) {
    ASSERT_FALSE(spelled[i].empty()) << typed[i];
    // Hangul syllables all decompose by one rule, which a few of them stand for.
    const bool isLaterSyllable = codePoints[i] >= 0xAC10 && codePoints[i] <= 0xD7A3;
    const bool isSpelledOtherwise = forms[letters.size() + i] != spelled[i];
    if (i != nul && (isSpelledOtherwise || (forms[i] != letters[i] && !isLaterSyllable))) {
      names.push_back(typed[i]);
    }
  }
  ASSERT_GT(names.size(), 900u);
  WriteLines(volume.folder / "names", names);
  RUN_IN_LINUX_OR_SKIP(volume, kWriteNames);
  std::u16string apart;
  for (const std::string& name : CreateBesideWhatLinuxWrote(volume, names)) {
    // The letter stands between the number and the last letter.
    const std::u16string text = Utf8ToUtf16(name);
    apart += text.substr(text.find(u' ') + 1, text.size() - text.find(u' ') - 2) + u" ";
  }
  std::u16string expected;
  for (const char32_t letter : kSpelledAsAnotherName) {
    AppendCodePoint(expected, letter);
    expected += u" ";
  }
  EXPECT_EQ(Utf16ToUtf8(apart), Utf16ToUtf8(expected));
  volume.Check();
  RUN_IN_LINUX_OR_SKIP(volume, kFindOursAndTheirs);
}

INSTANTIATE_TEST_SUITE_P(All, HfsPlusSpellings, testing::Values("", "--hfsx"));

class HfsPlusCatalogOrders : public testing::TestWithParam<const char*> {};

// Each side finds, by name, what the other has sorted. Names that Linux folds alike are one file.
// Linux's table of decompositions is older than the format's, so it is given the names as the
// format stores them, from an independent normaliser, and told to take them as they are.
TEST_P(HfsPlusCatalogOrders, AgreeWithLinuxAcrossTheTableOfCases) {
  const std::pair<char16_t, char16_t> ranges[] = {
      {0x41, 0x5A},     {0x61, 0x7A},     {0xC0, 0x293},    {0x386, 0x4CC},
      {0x531, 0x587},   {0x10A0, 0x10F6}, {0x200B, 0x2010}, {0x2029, 0x202F},
      {0x2069, 0x2070}, {0x215F, 0x2180}, {0xFEFE, 0xFF5B}};
  std::vector<std::string> names;
  for (const auto& [first, last] : ranges) {
    for (char16_t unit = first; unit <= last; ++unit) {
      names.push_back(Utf16ToUtf8(std::u16string{u'x', unit, u'y'}));
    }
  }
  TestVolume volume(GetParam());
  WriteLines(volume.folder / "composed", names);
  RunChecked(Oracle("hfsplus_decompose.py") + "<" + Quote(volume.folder / "composed") + " >" +
             Quote(volume.folder / "names"));
  {
    const auto root = volume.Mount();
    root->CreateDir(u"ours");
    for (const std::string& name : names) {
      WriteVolumeFile(*root, "ours/" + name, {});
    }
  }
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/names
    cd ours
    found=$(ls -dU "${names[@]}")
    mkdir ../theirs
    cd ../theirs
    mkdir -p "${names[@]}"
    listing=$(ls -U)
    [[ $(ls -U ../ours) == "$listing" ]])",
                       "nodecompose");
  const auto theirs = volume.Mount()->OpenDir(u"theirs");
  for (const std::string& name : names) {
    EXPECT_OUTCOME(theirs, GetIterator(Utf8ToUtf16(name)), 0) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(All, HfsPlusCatalogOrders, testing::Values("", "--hfsx"));

}  // namespace
}  // namespace hfsplus
