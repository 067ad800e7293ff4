// The Linux driver, in user-mode Linux, writes volumes for us and reads ours.
#include <array>
#include <sstream>
#include <stdexcept>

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

// Linux writes the tonos of Greek letters as U+030D and leaves marks in the order given. Its names
// are found by the text they mean, so that creating one opens it rather than adding another.
TEST_P(HfsPlusSpellings, NamesLinuxDecomposedByItsOwnTableAreFoundByTheirText) {
  const std::vector<std::string> names = {"\u03AC",
                                          "\u0390",
                                          "\u038E\u03BD",
                                          "\u00E1\u0323",
                                          "photo \u03CE.jpg",
                                          "\u00C9t\u00E9",
                                          "\u00EEnv\u0103\u021B\u0103tur\u0103"};
  TestVolume volume(GetParam());
  WriteLines(volume.folder / "names", names);
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/names
    mkdir d
    for name in "${names[@]}"; do echo -n "$name" >"d/$name"; done)");
  {
    const auto root = volume.Mount();
    for (const std::string& name : names) {
      EXPECT_EQ(ReadVolumeFile(*root, "d/" + name), ToBytes(name)) << name;
      WriteVolumeFile(*root, "d/" + name, ToBytes("ours " + name));
    }
    EXPECT_EQ(ReadTree(*root->OpenDir(u"d")).size(), names.size());
  }
  volume.Check();
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/names
    for name in "${names[@]}"; do [[ $(cat "d/$name") == "ours $name" ]]; done
    [[ $(ls d | wc -l) == ${#names[@]} ]])");
}

// Cyrillic letters that Linux stores as Latin ones.
constexpr std::array kLatinSpelled = {"\u04D4", "\u04D5", "\u04D8", "\u04D9",
                                      "\u04E0", "\u04E1", "\u04E8", "\u04E9"};

// Linux's table leaves some letters composed and spells or orders others otherwise, and stores a
// few Cyrillic letters that do not decompose as Latin ones. Every letter that decomposes, and each
// of those, written by Linux beside one that it decomposes as the format does, is found by its
// composed text.
TEST_P(HfsPlusSpellings, EveryLetterThatLinuxWroteIsFoundByItsComposedText) {
  std::vector<std::string> letters;
  for (char32_t codePoint = 0xC0; codePoint <= 0xFFFF; ++codePoint) {
    // Hangul syllables all decompose by one rule, which a few of them stand for.
    const bool isSyllable = codePoint >= 0xAC00 && codePoint <= 0xD7A3;
    if ((codePoint < 0xD800 || codePoint > 0xDFFF) && (!isSyllable || codePoint < 0xAC10)) {
      std::u16string letter;
      AppendCodePoint(letter, codePoint);
      letters.push_back(Utf16ToUtf8(letter));
    }
  }
  TestVolume volume(GetParam());
  WriteLines(volume.folder / "letters", letters);
  std::istringstream decomposedLines(
      RunChecked(Oracle("hfsplus_decompose.py") + "<" + Quote(volume.folder / "letters")));
  std::vector<std::string> names;
  for (const std::string& letter : letters) {
    std::string decomposed;
    ASSERT_TRUE(std::getline(decomposedLines, decomposed));
    if (decomposed != letter) {
      names.push_back(std::to_string(names.size()) + " " + letter + "\u00E9");
    }
  }
  for (const char* letter : kLatinSpelled) {
    names.push_back(std::to_string(names.size()) + " " + letter + "\u00E9");
  }
  ASSERT_GT(names.size(), 900u);
  WriteLines(volume.folder / "names", names);
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    mapfile -t names <$host/names
    mkdir d
    for name in "${names[@]}"; do echo -n "$name" >"d/$name"; done)");
  const auto root = volume.Mount();
  const auto folder = root->OpenDir(u"d");
  std::string unreached;
  for (const std::string& name : names) {
    try {
      if (ReadVolumeFile(*folder, name) == ToBytes(name)) {
        continue;
      }
    } catch (const Common::Error&) {
    }
    unreached += name + "\n";
  }
  EXPECT_EQ(unreached, "");
  // A create opens the entry that Linux made.
  for (size_t i = names.size() - kLatinSpelled.size(); i < names.size(); ++i) {
    WriteVolumeFile(*folder, names[i], ToBytes("ours"));
  }
  EXPECT_EQ(ReadTree(*folder).size(), names.size());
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
