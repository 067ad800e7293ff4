// The Linux driver, in user-mode Linux, writes volumes for us and reads what we changed.
#include <stdexcept>

#include "fat_volume.h"

namespace {

// False when user-mode Linux cannot run on this machine.
bool RunInLinux(const FatVolume& volume, const std::string& script) {
  constexpr int kCannotStart = 77;
  const TempDir folder;
  WriteHostFile(folder / "script", ToBytes(script));
  const ToolResult result =
      RunTool(Quote(SourcePath("tests/oracle/run_in_linux.sh")) + " " + Quote(volume.Path()) +
              " 'nls_cp437 nls_iso8859-1 nls_utf8 fat vfat' utf8,shortname=mixed " +
              Quote(folder / "script"));
  if (result.exitCode != 0 && result.exitCode != kCannotStart) {
    throw std::runtime_error(result.output + result.errors);
  }
  return result.exitCode == 0;
}

#define RUN_IN_LINUX_OR_SKIP(volume, script)           \
  if (!RunInLinux(volume, script)) {                   \
    GTEST_SKIP() << "User-mode Linux cannot run here"; \
  }

// Linux keeps names that differ only in the case of letters it does not fold side by side. Each
// is reached by its exact name, on every road.
TEST(FatAndLinux, NamesThatDifferOnlyInCaseEachReachTheirOwnEntry) {
  FatVolume volume(kFat16);
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    echo -n upper >ПРИВЕТ
    echo -n lower >привет
    mkdir ДОМ дом
    echo -n upper >ДОМ/ЯЩИК
    echo -n lower >дом/ЯЩИК
    echo -n upper >ИМЯ
    echo -n lower >имя)");
  const Tree expected = {{"ПРИВЕТ", TreeEntry::File(ToBytes("upper"))},
                         {"привет", TreeEntry::File(ToBytes("written"))},
                         {"ДОМ", TreeEntry::Directory()},
                         {"ДОМ/ЯЩИК", TreeEntry::File(ToBytes("upper"))},
                         {"moved", TreeEntry::File(ToBytes("lower"))},
                         {"ИМЯ", TreeEntry::File(ToBytes("upper"))}};
  {
    const auto root = volume.Mount();
    EXPECT_EQ(ReadVolumeFile(*root, "привет"), ToBytes("lower"));
    EXPECT_EQ(ReadVolumeFile(*root, "ПРИВЕТ"), ToBytes("upper"));
    EXPECT_EQ(ReadVolumeFile(*root, "дом/ЯЩИК"), ToBytes("lower"));
    EXPECT_EQ(root->GetIterator(u"привет")->FileName(), u"привет");
    WriteVolumeFile(*root, "привет", ToBytes("written"));
    EXPECT_OUTCOME(root, Rename(u"дом/ЯЩИК", u"moved"), 0);
    EXPECT_OUTCOME(root, RemoveDir(u"дом"), 0);
    EXPECT_OUTCOME(root, Remove(u"имя"), 0);
    EXPECT_OUTCOME(root, Rename(u"ИМЯ", u"привет"), FileError::AlreadyExists);
    FlushVolume(*root);
  }
  EXPECT_EQ(volume.Faults(expected), "");
  RUN_IN_LINUX_OR_SKIP(volume, R"(
    [[ $(cat привет) == written && $(cat ПРИВЕТ) == upper && $(cat ИМЯ) == upper ]]
    [[ $(cat ДОМ/ЯЩИК) == upper && $(cat moved) == lower && ! -e дом && ! -e имя ]])");
}

}  // namespace
