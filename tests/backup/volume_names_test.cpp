// Volume sets on the system's own files, whose names have the system's limits.

#include "backup/archive_fixture.h"
#ifdef _WIN32
#include "file/windows/host_dir.h"
#else
#include "support/host_dir.h"
#endif

namespace backupmedia {
namespace {

constexpr ArchiveKind kSet = ArchiveKind::VolumeSet;

std::unique_ptr<rio_dir> OpenSystemFolder(const TempDir& temp) {
#ifdef _WIN32
  return CreateCurrentDir()->OpenDir(WindowsPath(temp.Path()));
#else
  return OpenHostDir(temp.Path());
#endif
}

// The name and digest of each file, as the system lists them.
std::string Listing(const TempDir& temp) {
  return RunChecked("cd " + Quote(temp.Path()) + " && sha256sum -- *");
}

// The name that volume `number` of a set named `name` has, as the format gives it.
std::u16string VolumeName(const std::u16string& name, size_t number) {
  const size_t dot = name.rfind(u'.');
  return number == 1 ? name
                     : name.substr(0, dot) + Utf8ToUtf16(std::to_string(number)) + name.substr(dot);
}

// One name of a path holds 255 UTF-8 bytes under Wine and on Linux. A set is written and appended
// to while its volumes' names fit; the first whose name would not is refused before anything is
// written, with the system's code for a name out of range, and the set stays as it was.
TEST(VolumeSetNames, EachVolumeWhoseNameFitsIsWrittenAndTheNextIsRefusedBeforeAnyWrite) {
  const struct {
    std::u16string name;
    size_t volumes;  // Before the refused one.
  } cases[] = {
      // Only the plain name fits, so the set is one volume.
      {std::u16string(251, u'n') + u".kov", 1},
      // The same in 130 UTF-16 units.
      {std::u16string(125, u'\u0416') + u"n.kov", 1},
      // Volumes 1 to 9 fit, and 10 does not.
      {std::u16string(250, u'n') + u".kov", 9},
  };
  for (const auto& [name, volumes] : cases) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const TempDir temp;
    const auto dir = OpenSystemFolder(temp);
    Bytes expected = RandomBytes(5000);
    WriteAndFlush(*CreateArchive(kSet, *dir, name), expected);
    for (size_t number = 2; number <= volumes; ++number) {
      const Bytes more = RandomBytes(100, number);
      WriteAndFlush(*AppendToArchive(kSet, *dir, name), more);
      Append(expected, more);
    }

    const std::string before = Listing(temp);
    const Common::Error refusal = ErrorThrownBy([&] { (void)AppendToArchive(kSet, *dir, name); });
    EXPECT_CODE(refusal, FileError::Create);
    EXPECT_EQ(refusal.FindCode(Common::kSystemErrorCode).GetNumericParameter("code"),
              0x800700CEu);  // ERROR_FILENAME_EXCED_RANGE
    EXPECT_EQ(Listing(temp), before);

    EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, *dir, name)), expected);
    std::string command = "cd " + Quote(temp.Path()) + " && /usr/bin/python3 -S " +
                          Quote(SourcePath("tests/oracle/archive.py")) + " read-set out";
    for (size_t number = 1; number <= volumes; ++number) {
      command += " " + Quote(Utf16ToUtf8(VolumeName(name, number)));
    }
    RunChecked(command);
    EXPECT_SAME_BYTES(ReadHostFile(temp / "out"), expected);
  }
}

}  // namespace
}  // namespace backupmedia
