// Volume sets whose names reach the limit of one name of a path.

#include <algorithm>

#include "backup/archive_control.h"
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

// As a mount or a save opens the set, which looks for a volume behind the last: a volume whose name
// the system cannot hold is not there, and so is no damaged one. The set reads again once its
// volumes were let go.
void ExpectOpensWhole(rio_dir& dir, std::u16string_view name, const Bytes& expected) {
  const auto archive = OpenArchive(kSet, dir, name);
  PassedOverRequest passed;
  archive->IOCTL(passed);
  EXPECT_OK(passed.passedOver);
  EXPECT_SAME_BYTES(ReadWholeFile(*archive), expected);
  DismountRequest dismount;
  archive->IOCTL(dismount);
  EXPECT_SAME_BYTES(ReadWholeFile(*archive), expected);
}

// Windows holds 255 UTF-16 units in one name, whatever their length in UTF-8, and so does a folder
// in memory. A set is written and appended to while its volumes' names fit that; the first whose
// name would not is refused before anything is written, with the system's code for a name out of
// range, and the set stays as it was.
TEST(VolumeSetNames, EachVolumeWhoseNameWindowsCouldMakeIsWrittenAndTheNextIsRefused) {
  const struct {
    std::u16string name;
    size_t volumes;
    bool nextRefused;
  } cases[] = {
      // 154 units, 304 bytes of UTF-8.
      {std::u16string(150, u'\u0436') + u".kov", 3, false},
      // Volumes 1 to 9 have 255 units, and 10 would have 256.
      {std::u16string(250, u'\u0436') + u".kov", 9, true},
      // Only the plain name fits, so the set is one volume.
      {std::u16string(251, u'\u0436') + u".kov", 1, true},
  };
  for (const auto& [name, volumes, nextRefused] : cases) {
    SCOPED_TRACE(volumes);
    MemoryDir dir;
    Bytes expected = RandomBytes(5000);
    WriteAndFlush(*CreateArchive(kSet, dir, name), expected);
    for (size_t number = 2; number <= volumes; ++number) {
      const Bytes more = RandomBytes(100, number);
      WriteAndFlush(*AppendToArchive(kSet, dir, name), more);
      Append(expected, more);
    }
    std::vector<std::u16string> names;
    for (size_t number = 1; number <= volumes; ++number) {
      names.push_back(VolumeName(name, number));
    }
    std::vector<std::u16string> made;
    for (const auto& [file, content] : dir.Volume().files) {
      made.push_back(file);
    }
    std::ranges::sort(names);
    EXPECT_EQ(made, names);

    if (nextRefused) {
      const auto before = dir.Volume().files.size();
      const Common::Error refusal = ErrorThrownBy([&] { (void)AppendToArchive(kSet, dir, name); });
      EXPECT_CODE(refusal, FileError::Create);
      EXPECT_EQ(refusal.FindCode(Common::kSystemErrorCode).GetNumericParameter("code"),
                0x800700CEu);  // ERROR_FILENAME_EXCED_RANGE
      EXPECT_EQ(dir.Volume().files.size(), before);
    }
    ExpectOpensWhole(dir, name, expected);
  }
}

// A folder in memory that keeps each name it was asked to open or create.
class AskedFolder : public MemoryDir {
 public:
  AskedFolder(std::shared_ptr<MemoryVolume> volume, std::vector<std::u16string>& asked)
      : MemoryDir(volume), volume_(std::move(volume)), asked_(asked) {}

  std::unique_ptr<rio_dir> OpenDir(std::u16string_view) override {
    return std::make_unique<AskedFolder>(volume_, asked_);
  }
  std::unique_ptr<ri_file> OpenI(std::u16string_view name, bool share) override {
    asked_.emplace_back(name);
    return MemoryDir::OpenI(name, share);
  }
  std::unique_ptr<rio_file> OpenIO(std::u16string_view name, bool share) override {
    asked_.emplace_back(name);
    return MemoryDir::OpenIO(name, share);
  }
  std::unique_ptr<rio_file> Create(std::u16string_view name, bool share,
                                   SecurityAttributesSource* security) override {
    asked_.emplace_back(name);
    return MemoryDir::Create(name, share, security);
  }
  std::unique_ptr<rio_file> OpenNoCache(std::u16string_view name, NoCacheMode mode,
                                        bool share) override {
    asked_.emplace_back(name);
    return MemoryDir::OpenNoCache(name, mode, share);
  }

 private:
  std::shared_ptr<MemoryVolume> volume_;
  std::vector<std::u16string>& asked_;
};

// What a folder would answer for a name that Windows could not make is never asked: on Windows it
// may be an error that reads as a file in the way. A new set whose plain name is 256 units, and
// the tenth volume of a set whose volumes reach 255 units, are refused with the code for a name
// out of range, and no such name is opened or created. A ninth volume left without its footer is
// replaced, as any unfinished last volume is: no tenth could follow it.
TEST(VolumeSetNames, ANameWindowsCouldNotMakeIsRefusedBeforeTheFolderIsAsked) {
  const std::u16string fits = std::u16string(250, u'\u0436') + u".kov";
  const std::u16string tooLong = std::u16string(252, u'\u0436') + u".kov";
  const auto volume = std::make_shared<MemoryVolume>();
  std::vector<std::u16string> asked;
  AskedFolder folder(volume, asked);
  const auto expectNoneTooLongAsked = [&] {
    for (const std::u16string& name : asked) {
      EXPECT_LE(name.size(), 255U) << Utf16ToUtf8(name);
    }
    asked.clear();
  };
  const auto expectRefused = [&](const Common::Error& refusal) {
    EXPECT_CODE(refusal, FileError::Create);
    EXPECT_EQ(refusal.FindCode(Common::kSystemErrorCode).GetNumericParameter("code"),
              0x800700CEu);  // ERROR_FILENAME_EXCED_RANGE
    expectNoneTooLongAsked();
  };

  expectRefused(ErrorThrownBy(
      [&] { WriteAndFlush(*CreateArchive(kSet, folder, tooLong), RandomBytes(5000)); }));
  EXPECT_TRUE(volume->files.empty());

  Bytes expected = RandomBytes(5000);
  WriteAndFlush(*CreateArchive(kSet, folder, fits), expected);
  for (size_t number = 2; number <= 9; ++number) {
    const Bytes more = RandomBytes(100, number);
    WriteAndFlush(*AppendToArchive(kSet, folder, fits), more);
    if (number < 9) {
      Append(expected, more);
    }
  }
  asked.clear();
  expectRefused(ErrorThrownBy([&] { (void)AppendToArchive(kSet, folder, fits); }));
  EXPECT_EQ(volume->files.size(), 9U);

  Bytes& ninth = volume->File(VolumeName(fits, 9)).bytes;
  ninth.resize(ninth.size() - 1);
  const Bytes replacement = RandomBytes(100, 10);
  WriteAndFlush(*AppendToArchive(kSet, folder, fits), replacement);
  Append(expected, replacement);
  expectNoneTooLongAsked();
  EXPECT_EQ(volume->files.size(), 9U);
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, folder, fits)), expected);
}

// Under Wine and on Linux one name of a path holds 255 bytes of UTF-8, and in ASCII that is the
// limit of Windows as well. The set's file is checked with the independent reader.
TEST(VolumeSetNames, OnTheSystemAVolumeWhoseNameDoesNotFitIsRefusedBeforeAnyWrite) {
  const struct {
    std::u16string name;
    size_t volumes;  // Before the refused one.
  } cases[] = {
      // Only the plain name fits, so the set is one volume.
      {std::u16string(251, u'n') + u".kov", 1},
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

    ExpectOpensWhole(*dir, name, expected);
    std::string command = "cd " + Quote(temp.Path()) + " && /usr/bin/python3 -S " +
                          Quote(SourcePath("tests/oracle/archive.py")) + " read-set out";
    for (size_t number = 1; number <= volumes; ++number) {
      command += " " + Quote(Utf16ToUtf8(VolumeName(name, number)));
    }
    RunChecked(command);
    EXPECT_SAME_BYTES(ReadHostFile(temp / "out"), expected);
  }
}

// A name that Windows could make but the system below cannot (125 Cyrillic letters and "10.kov":
// 132 units, 256 bytes) is left to the system, whose refusal fails the append, and the set stays
// as it was. A new set whose numbered first name
// the system refuses fails the same way. A ninth volume left without its footer is replaced, as
// any unfinished last volume is: no tenth could follow it.
TEST(VolumeSetNames, ANameOnlyTheSystemRefusesFailsTheWriteAndLeavesTheSetAsItWas) {
  const std::u16string name = std::u16string(125, u'\u0416') + u".kov";
  const TempDir temp;
  const auto dir = OpenSystemFolder(temp);
  constexpr size_t kAppended = 100;
  Bytes expected = RandomBytes(5000);
  WriteAndFlush(*CreateArchive(kSet, *dir, name), expected);
  for (size_t number = 2; number <= 9; ++number) {
    const Bytes more = RandomBytes(kAppended, number);
    WriteAndFlush(*AppendToArchive(kSet, *dir, name), more);
    Append(expected, more);
  }
  const std::string before = Listing(temp);
  const Common::Error refusal = ErrorThrownBy([&] {
    const auto archive = AppendToArchive(kSet, *dir, name);
    WriteAndFlush(*archive, RandomBytes(100, 10));
  });
  // Never taken for a file of that name in the way. Wine answers such a name as not found; the
  // native stand-in answers as Windows does, with the code for a name out of range.
  EXPECT_TRUE(refusal);
  EXPECT_FALSE(refusal.Is(FileError::AlreadyExists));
#ifndef _WIN32
  EXPECT_CODE(refusal, FileError::Create);
  EXPECT_TRUE(IsNameTooLong(refusal));
#endif
  EXPECT_EQ(Listing(temp), before);
  ExpectOpensWhole(*dir, name, expected);

  const std::u16string longer = std::u16string(125, u'\u0416') + u"n.kov";
  EXPECT_TRUE(ErrorThrownBy(
      [&] { WriteAndFlush(*CreateArchive(kSet, *dir, longer), RandomBytes(5000, 11)); }));
  EXPECT_EQ(Listing(temp), before);

  const std::string ninth = temp / Utf16ToUtf8(VolumeName(name, 9));
  Bytes unfinished = ReadHostFile(ninth);
  unfinished.pop_back();
  WriteHostFile(ninth, unfinished);
  expected.resize(expected.size() - kAppended);
  const Bytes replacement = RandomBytes(kAppended, 12);
  WriteAndFlush(*AppendToArchive(kSet, *dir, name), replacement);
  Append(expected, replacement);
  ExpectOpensWhole(*dir, name, expected);
}

}  // namespace
}  // namespace backupmedia
