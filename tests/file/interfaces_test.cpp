#include "file/file_delegate.h"
#include "support/expect.h"
#include "support/memory_dir.h"

TEST(FileObject, TheFirstErrorStaysUntilItIsTaken) {
  MemoryFile file(ToBytes("abcd"));
  Bytes buffer(10);
  file.Read(buffer);
  EXPECT_EQ(AsText(buffer).substr(0, 4), "abcd");
  NoCacheDirRequest unknown;
  file.IOCTL(unknown);
  file.Write(buffer);
  EXPECT_CODE(file.TakeError(), FileError::EndOfFile);

  file.Seek(1);
  EXPECT_EQ(file.Size(), 4u);
  EXPECT_EQ(file.SeekRel(0), 1u);
  file.IOCTL(unknown);
  EXPECT_CODE(file.TakeError(), FileError::NotSupported);

  file.Content().capacity = 6;
  file.Write(buffer);
  EXPECT_CODE(file.GetError(), FileError::DiskFull);
}

TEST(FileDelegate, TakesOverTheErrorOfItsFile) {
  MemoryFile file(Bytes(8));
  ri_file_delegate_base delegate(file);
  Bytes buffer(4);
  file.Faults().FailNth(2, FaultPlan::kRead);
  for (int i = 0; i < 3; ++i) {
    delegate.Read(buffer);
  }
  EXPECT_CODE(delegate.GetError(), file.Faults().error);
  EXPECT_OK(file.GetError());
  EXPECT_EQ(file.Faults().reads, 2u);
  EXPECT_EQ(delegate.Size(), 0u);
}

TEST(Directory, OpensEntriesByPathIdentifierAndIterator) {
  MemoryDir root;
  root.CreateDir(u"sub");
  root.Create(u"sub/a", false)->Write(ToBytes("abc"));

  std::u16string_view path = u"M:/sub\\a";
  const auto dir = static_cast<i_dir&>(root).OpenDirByPath(path);
  EXPECT_EQ(path, u"a");
  EXPECT_EQ(dir->GetPath(), u"M:\\sub\\");

  const auto entry = dir->GetIterator();
  const LocatedEntry located = dir->ResolveSymLinks(entry->GetIdentifier().get(), 0);
  EXPECT_EQ(located.dir->OpenI(located.identifier.get(), false)->Size(), 3u);
  EXPECT_EQ(dir->OpenI(entry.get(), false)->Size(), 3u);
  entry->Next();
  EXPECT_EQ(dir->OpenI(entry.get(), false), nullptr);
  EXPECT_CODE(dir->GetError(), FileError::Open);
  EXPECT_EQ(dir->OpenSpecialDir(SpecialDir::Desktop), nullptr);
  EXPECT_CODE(dir->GetError(), FileError::NotSupported);

  path = u"no*such\\a";
  EXPECT_EQ(root.OpenDirByPath(path), nullptr);
  EXPECT_EQ(path, u"no*such\\a");
}

TEST(WindowsPath, NamesResolveToTheNormalForm) {
  constexpr std::u16string_view kData = uR"(D:\data\)";
  constexpr std::u16string_view kRefused = u"unchanged";
  const std::u16string longest(255, u'x');
  const struct {
    std::u16string_view base;
    std::u16string name;
    std::u16string_view expected;
  } cases[] = {
      {kData, uR"(sub\..\file.txt)", uR"(D:\data\file.txt\)"},
      {kData, u"a//./b. .", uR"(D:\data\a\b\)"},
      {kData, uR"(..\..)", u""},
      {kData, u"e:x", uR"(E:\x\)"},
      {kData, u"d:x", uR"(D:\data\x\)"},
      {kData, u"/x", uR"(D:\x\)"},
      {kData, uR"(\\?\unc\srv\share)", uR"(\\srv\share\)"},
      {kData, uR"(\\?\c:\x)", uR"(C:\x\)"},
      {kData, uR"(\\?\GLOBALROOT\Device)", uR"(\\?\GLOBALROOT\Device\)"},
      {kData, u"file.txt:ads", uR"(D:\data\file.txt:ads\)"},
      {kData, u"file:", uR"(D:\data\file\)"},
      {kData, u":ads", uR"(D:\data:ads\)"},
      {kData, uR"(\:ads)", uR"(D:\:ads\)"},
      {kData, longest + u". /..", kData},
      {uR"(\\srv\share\)", u"..", uR"(\\srv\)"},
      {uR"(\\srv\share\a\)", u"/b", uR"(\\srv\share\b\)"},
      {u"", u"c:", uR"(C:\)"},
      {u"", u"relative", kRefused},
      {uR"(\\srv\)", u"/x", kRefused},
      {kData, longest + u"x", kRefused},
      {kData, u"", kRefused},
      {kData, u"...", kRefused},
      {kData, u"a?b", kRefused},
      {kData, u"ab:c:d", kRefused},
      {kData, u"ab:c/d", kRefused},
      {kData, u":", kRefused},
      {kData, uR"(\\)", kRefused},
      {kData, uR"(\\?\)", kRefused},
  };
  for (const auto& [base, name, expected] : cases) {
    std::u16string path(kRefused);
    EXPECT_EQ(CombinePath(base, path, name, true), expected != kRefused) << Utf16ToUtf8(name);
    EXPECT_EQ(Utf16ToUtf8(path), Utf16ToUtf8(expected)) << Utf16ToUtf8(name);
  }
  std::u16string path;
  EXPECT_FALSE(CombinePath(kData, path, u"file:ads", false));
}

TEST(WindowsPath, ValidNames) {
  EXPECT_TRUE(IsValidFileName(u"a.") && IsValidFileName(u"c:", true));
  EXPECT_FALSE(IsValidFileName(u"c:\\", true));
  for (const auto name : {u"", u". .", u"a/b", u"c:", u"a\tb", u"a|b"}) {
    EXPECT_FALSE(IsValidFileName(name)) << Utf16ToUtf8(name);
  }
}
