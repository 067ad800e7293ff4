#include "file/windows/winnt_dir.h"

#include "file/nt/directory_batch.h"
#include "file/nt/reparse.h"
#include "file/windows/host_fixture.h"
#include "file/windows/nt_api.h"

namespace {

// The library looks the native calls up once, so the listing call is replaced for the whole
// program by one that shows every answer to the current test.
using ListingFilter = std::function<NTSTATUS(ULONG layout, ByteSpan batch)>;
ListingFilter listingFilter;

NTSTATUS NTAPI FilteredListing(HANDLE folder, HANDLE event, void* routine, void* context,
                               IO_STATUS_BLOCK* statusBlock, void* buffer, ULONG size, ULONG layout,
                               BOOLEAN single, UNICODE_STRING* mask, BOOLEAN restart) {
  static const auto real = FindExport<NtFunctions::QueryDirectoryCall>(
      GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile");
  const NTSTATUS status = real(folder, event, routine, context, statusBlock, buffer, size, layout,
                               single, mask, restart);
  return status == 0 && listingFilter
             ? listingFilter(layout, {static_cast<uint8_t*>(buffer), statusBlock->Information})
             : status;
}

class HostDir : public HostFolderTest {
 protected:
  ~HostDir() override { listingFilter = nullptr; }

  // Shows the entry `name` as a reparse point.
  static void MarkAsLink(std::u16string name, uint32_t tag) {
    listingFilter = [name, tag](ULONG layout, ByteSpan batch) {
      ConstByteSpan rest = batch;
      if (TakeDirectoryEntry(rest, DirectoryInformation{layout}).name == name) {
        auto& header = *reinterpret_cast<DirectoryEntryHeader*>(batch.data());
        header.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        header.reparseTag = tag;
      }
      return 0;
    };
  }

 private:
  static inline const bool kListingReplaced = [] {
    const ExportPatch patch("NtQueryDirectoryFile", reinterpret_cast<void*>(&FilteredListing));
    return ResolveNtFunctions().queryDirectoryFile == FilteredListing;
  }();
};

class EveryPathForm : public HostDir,
                      public testing::WithParamInterface<std::u16string (MappedFolder::*)() const> {
 protected:
  EveryPathForm() { dir_ = Open((folder_.*GetParam())()); }
};

INSTANTIATE_TEST_SUITE_P(DriveShareAndDevice, EveryPathForm,
                         testing::Values(&MappedFolder::DrivePath, &MappedFolder::UncPath,
                                         &MappedFolder::GlobalRootPath));

TEST_P(EveryPathForm, ChangesReachTheHost) {
  const std::u16string deep = u"sub\\" + std::u16string(250, u'd');
  dir_->CreateDir(u"sub");
  dir_->CreateDir(deep);
  dir_->CreateDir(u"gone");
  dir_->RemoveDir(u"gone");
  dir_->Create(u"old", false)->Write(ToBytes("replaced"));
  {
    const auto file = dir_->Create(deep + u"/big", false);
    ASSERT_OK(dir_->GetError());
    file->Seek(4 * kGiB + 1);
    file->Write(ToBytes("beyond and cut"));
    file->Truncate(4 * kGiB + 7);
    file->Flush();
    EXPECT_OK(file->GetError());
  }
  dir_->Rename(deep + u"/big", u"old");
  dir_->CreateHardLink(u"sub\\日本", u"old");
  dir_->Create(u"doomed", false);
  dir_->Remove(u"doomed");
  ASSERT_OK(dir_->GetError());

  EXPECT_EQ(
      Run("find . -type f -printf '%p %s %n\\n' | sort; find . -type d | wc -l; tail -c6 old"),
      "./old 4294967303 2\n./sub/日本 4294967303 2\n3\nbeyond");
  const auto entry = dir_->GetIterator(u"OLD");
  EXPECT_EQ(entry->FileName(), u"old");
  EXPECT_EQ(entry->Size(), 4 * kGiB + 7);
  EXPECT_EQ(entry->HardLinkCount(), 2u);
  EXPECT_EQ(
      std::to_string(entry->InodeId()) + " " + std::to_string(entry->ModificationTime() / 1000),
      Run("stat --printf '%i %Y' old"));
  EXPECT_EQ(dir_->OpenI(entry.get(), false)->Size(), entry->Size());
  EXPECT_GT(dir_->GetDriveSize().total, 0u);
  EXPECT_EQ(dir_->OpenDir(u"sub")->GetSelfIterator()->FileType(), EntryKind::Directory);
}

TEST_P(EveryPathForm, ListsAFolderOfManyBatches) {
  EXPECT_TRUE(ListNames(*dir_).empty());
  std::set<std::u16string> expected;
  for (int i = 1; i <= 500; ++i) {
    expected.insert(u"a-name-of-some-length-" + FormatDecimal(i));
  }
  Run("touch a-name-of-some-length-{1..500}");
  EXPECT_EQ(ListNames(*dir_), expected);
}

TEST_F(HostDir, FailuresNameTheCallAndThePathAndDoNotStick) {
  Put("file");
  dir_->CreateDir(u"sub");
  const struct {
    std::function<void()> operation;
    FileError code;
    std::string_view function;
  } cases[] = {
      {[&] { dir_->OpenI(u"missing", false); }, FileError::NotFound, "OpenFileW"},
      {[&] { dir_->Create(u"missing\\x", false); }, FileError::PathNotFound, "CreateFileW"},
      {[&] { dir_->CreateDir(u"sub"); }, FileError::AlreadyExists, "CreateDirectoryW"},
      {[&] { dir_->Remove(u"sub"); }, FileError::AccessDenied, "DeleteFileW"},
      {[&] { dir_->RemoveDir(u"."); }, FileError::Remove, "RemoveDirectoryW"},
      {[&] { dir_->Rename(u"missing", u"x"); }, FileError::NotFound, "MoveFileExW"},
      {[&] { dir_->SetDOSAttributes(u"missing", 1); }, FileError::NotFound, "SetFileAttributesW"},
      {[&] { dir_->GetIterator(u"missing"); }, FileError::NotFound, ""},
      {[&] { dir_->GetIterator(u"f*"); }, FileError::Open, ""},
      {[&] { dir_->CreateDir(u"file:stream"); }, FileError::Create, ""},
      {[&] { dir_->Rename(u"file", u"a?"); }, FileError::Rename, ""},
      {[&] { dir_->Remove(u"C:\\.."); }, FileError::Remove, ""},
      {[&] { dir_->Remove(std::u16string(u"file\0x", 6)); }, FileError::Remove, ""},
      {[&] { dir_->OpenI(u"C:\\..", false); }, FileError::Open, ""},
      {[&] { dir_->OpenSpecialDir(SpecialDir::Network); }, FileError::NotSupported, ""},
  };
  for (const auto& [operation, code, function] : cases) {
    operation();
    const Common::Error error = dir_->GetError();
    EXPECT_CODE(error, code);
    EXPECT_EQ(error.GetStringParameter("function"), function);
    EXPECT_EQ(error.GetWideStringParameter("path").starts_with(uR"(\\?\Z:\)"), !function.empty());
    EXPECT_TRUE(dir_->OpenI(u"file", false));
    EXPECT_OK(dir_->GetError());
  }

  const auto missing = dir_->OpenDir(u"missing");
  EXPECT_FALSE(missing->GetSelfIterator());
  EXPECT_FALSE(missing->GetIterator());
  EXPECT_EQ(missing->GetError().GetStringParameter("function"), "NtOpenFile");

  PATCH_IMPORT(DeleteFileW, [](auto...) { return FailWith(ERROR_ACCESS_DENIED); });
  dir_->Remove(u"missing");
  EXPECT_CODE(dir_->GetError(), FileError::NotFound);
  EXPECT_CODE(dir_->GetError().GetSubError(), FileError::AccessDenied);
}

TEST_F(HostDir, OnlyReadersShareAFileUnlessAsked) {
  Put("f");
  {
    const auto reader = dir_->OpenI(u"f", false);
    EXPECT_TRUE(dir_->OpenI(u"f", false));
    EXPECT_FALSE(dir_->OpenO(u"f", true));
    EXPECT_CODE(dir_->GetError(), FileError::Lock);
  }
  {
    const auto writer = dir_->OpenO(u"f", false);
    EXPECT_FALSE(dir_->OpenI(u"f", true));
  }
  const auto shared = dir_->OpenIO(u"f", true);
  EXPECT_TRUE(dir_->OpenIO(u"f", true));
}

TEST_F(HostDir, TheComputerLevelListsDrivesAndContainsEverything) {
  const auto computer = dir_->OpenSpecialDir(SpecialDir::Computer);
  EXPECT_EQ(computer->GetPath(), u"");
  EXPECT_EQ(computer->GetSelfIterator()->FileType(), EntryKind::Computer);
  {
    PATCH_IMPORT(GetLogicalDrives, [](auto) { return 0xFE00'0005; });
    EXPECT_EQ(ListNames(*computer), (std::set<std::u16string>{u"A:", u"C:", u"Z:"}));
    EXPECT_EQ(computer->GetIterator(u"c:")->FileType(), EntryKind::FixedDrive);
    for (const std::u16string_view name : {u"e:", u"[:", u"#:", u"\u0143:", u""}) {
      const the_identifier drive(name);
      EXPECT_FALSE(computer->GetIterator(&drive));
      EXPECT_CODE(computer->GetError(), FileError::EndOfFile);
    }
  }
  computer->GetIterator(static_cast<const file_identifier*>(nullptr));
  EXPECT_CODE(computer->GetError(), FileError::Open);
  EXPECT_EQ(computer->GetDriveSize().total, 0u);
  EXPECT_CODE(computer->GetError(), FileError::Read);
  computer->GetVolumeLabel();
  EXPECT_CODE(computer->GetError(), FileError::NotSupported);

  EXPECT_EQ(computer->CompareDir(dir_.get()), DirRelation::Inside);
  EXPECT_EQ(dir_->CompareDir(computer.get()), DirRelation::Outside);
  EXPECT_EQ(Open(u"C:\\ä")->CompareDir(Open(u"c:/Ä").get()), DirRelation::Same);
  EXPECT_EQ(Open(u"C:\\a")->CompareDir(Open(u"C:\\ab").get()), DirRelation::Outside);
  const the_identifier lower(u"a");
  const the_identifier upper(u"B");
  EXPECT_EQ(dir_->CompareIdentifiers(&lower, &upper), -1);
}

TEST_F(HostDir, RootsAndSharesStandForThemselves) {
  EXPECT_EQ(Open(u"C:")->GetSelfIterator()->FileName(), u"C:");
  EXPECT_NE(Open(u"C:")->GetSelfIterator()->InodeId(), 0u);
  EXPECT_EQ(Open(u"C:\\windows")->GetDriveKind(), EntryKind::FixedDrive);

  const auto share = Open(folder_.UncPath())->GetSelfIterator();
  EXPECT_EQ(share->FileType(), EntryKind::NetworkShare);
  EXPECT_EQ(uR"(\\server\)" + std::u16string(share->FileName()), folder_.UncPath());
  share->Next();
  EXPECT_CODE(share->GetError(), FileError::NotSupported);

  const auto volume = Open(folder_.GlobalRootPath())->GetSelfIterator();
  ASSERT_TRUE(volume);
  EXPECT_EQ(uR"(\Device\)" + std::u16string(volume->FileName()), folder_.DevicePath());
  const auto absent = Open(folder_.GlobalRootPath() + u"x");
  EXPECT_FALSE(absent->GetSelfIterator());
  EXPECT_CODE(absent->GetError(), FileError::NotFound);

  EXPECT_TRUE(CreateCurrentDir()->GetSelfIterator());
  EXPECT_TRUE(dir_->OpenSpecialDir(SpecialDir::Temporary)->GetSelfIterator());
}

TEST_F(HostDir, ListsWithoutIdsWhereTheFileSystemHasNoneAndRefusesBrokenBatches) {
  Put("a");
  listingFilter = [](ULONG layout, ByteSpan) { return layout == 37 ? 0xC0000148 : 0; };
  EXPECT_EQ(ListNames(*dir_), std::set<std::u16string>{u"a"});
  EXPECT_EQ(dir_->GetIterator()->InodeId(), 0u);

  listingFilter = [](ULONG, ByteSpan batch) {
    reinterpret_cast<DirectoryEntryHeader*>(batch.data())->nextOffset = 9000;
    return 0;
  };
  EXPECT_FALSE(dir_->GetIterator());
  EXPECT_CODE(dir_->GetError(), FileError::Read);

  listingFilter = [](ULONG, ByteSpan) { return 0xC0FF1234; };
  dir_->GetIterator();
  EXPECT_EQ(dir_->GetError().GetSubError().GetNumericParameter("code"), 0xD0FF1234);
}

TEST_F(HostDir, AJunctionLeadsToItsTarget) {
  Bytes stored;
  const FakeControlCodes codes([&](FakeControlCodes::Call call) {
    if (call.code == FSCTL_SET_REPARSE_POINT) {
      stored.assign(call.input.begin(), call.input.end());
    } else {
      call.Answer(stored);
    }
    return ERROR_SUCCESS;
  });
  dir_->CreateSymLink(u"link", u"D:\\far\\target");
  ASSERT_OK(dir_->GetError());
  MarkAsLink(u"link", ReparseTag::kMountPoint);
  EXPECT_EQ(dir_->GetIterator(u"link")->FileType(), EntryKind::Junction);

  const the_identifier link(u"link");
  LocatedEntry target = dir_->ResolveSymLinks(&link, 0);
  EXPECT_EQ(target.dir->GetPath(), u"D:\\far\\");
  EXPECT_EQ(target.identifier->Name(), u"target");

  // A relative symbolic link to "..\x".
  stored = FromHex("0c0000a0 1400 0000 0000 0800 0000 0000 01000000 2e002e005c007800");
  MarkAsLink(u"link", ReparseTag::kSymbolicLink);
  const the_identifier inside(u"inside");
  target = dir_->OpenDir(u"link")->ResolveSymLinks(&inside, 0);
  EXPECT_EQ(target.dir->GetPath(), dir_->OpenDir(u"..\\x")->GetPath());
  EXPECT_EQ(target.identifier->Name(), u"inside");

  Put("plain");
  Bytes buffer(100);
  ReparsePointRequest request;
  request.name = u"plain";
  request.buffer = buffer;
  EXPECT_OK(Send(*dir_, request));
  EXPECT_EQ(request.bytesReturned, stored.size());
}

TEST_F(HostDir, AFailedJunctionRemovesOnlyADirectoryOfItsOwn) {
  dir_->CreateDir(u"existing");
  const FakeControlCodes codes([](auto) { return ERROR_NOT_SUPPORTED; });
  for (const auto* name : {u"existing", u"new"}) {
    dir_->CreateSymLink(name, u"C:\\");
    EXPECT_CODE(dir_->GetError(), FileError::Create);
  }
  EXPECT_EQ(Run("ls"), "existing\n");
}

TEST_F(HostDir, SecurityAttributesAreCheckedAndReleased) {
  static SECURITY_DESCRIPTOR descriptor;
  static SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  static int held;
  static DWORD verdict;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SecurityAttributesSource source{nullptr, [](auto*) { return ++held, &attributes; },
                                  [](auto*) { return verdict; }, [](auto*) { --held; }};
  verdict = ERROR_SUCCESS;
  EXPECT_TRUE(dir_->Create(u"f", false, &source));
  dir_->SetAccessRights(u"f", &source);
  EXPECT_OK(dir_->GetError());

  verdict = ERROR_INVALID_ACL;
  EXPECT_FALSE(dir_->Create(u"g", false, &source));
  EXPECT_CODE(dir_->GetError(), FileError::AccessDenied);
  dir_->CreateDir(u"d", &source);
  EXPECT_EQ(WindowsCodeOf(dir_->GetError()), verdict);
  EXPECT_EQ(held, 0);
  source.Acquire = [](auto*) -> SECURITY_ATTRIBUTES* { return nullptr; };
  dir_->CreateDir(u"d", &source);
  EXPECT_CODE(dir_->GetError(), FileError::OutOfMemory);
  EXPECT_EQ(Run("ls"), "f\n");
}

}  // namespace
