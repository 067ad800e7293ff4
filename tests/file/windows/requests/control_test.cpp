#include "common/byte_view.h"
#include "file/windows/host_fixture.h"

namespace {

using DirRequests = HostFolderTest;

TEST_F(DirRequests, SetTimesAndTellOfTheVolume) {
  dir_->CreateDir(u"sub");
  SetEntryTimesRequest times;
  times.name = u"sub";
  times.modification = 1'500'000'000'250;
  EXPECT_OK(Send(*dir_, times));
  EXPECT_EQ(Run("stat -c %.3Y sub"), "1500000000.250\n");
  times.name = u"missing";
  EXPECT_CODE(Send(*dir_, times), FileError::NotFound);

  FileSystemNameRequest fileSystem;
  EXPECT_OK(Send(*Open(u"C:\\windows"), fileSystem));
  EXPECT_EQ(fileSystem.name, u"NTFS");
  SystemPathRequest path;
  EXPECT_OK(Send(*dir_, path));
  EXPECT_EQ(path.path, folder_.DrivePath() + u"\\");
  SparseDataRequest unknown;
  EXPECT_CODE(Send(*dir_, unknown), FileError::NotSupported);

  Put("f", "content");
  OpenForBackupRequest open;
  open.name = u"f";
  ASSERT_OK(Send(*dir_, open));
  EXPECT_EQ(open.file->Size(), 7u);
}

TEST_F(DirRequests, ReachTheSystemWithTheResolvedName) {
  Put("f");
  static std::u16string called;
  const std::u16string longPath = uR"(\\?\)" + folder_.DrivePath() + u"\\f";
  PATCH_IMPORT(EncryptFileW, [](auto, LPCWSTR path) { return called = AsUtf16(path), TRUE; });
  PATCH_IMPORT(DecryptFileW, [](auto...) { return FailWith(ERROR_FILE_NOT_ENCRYPTED); });
  EncryptionRequest encryption;
  encryption.name = u"f";
  EXPECT_CODE(Send(*dir_, encryption), FileError::AccessDenied);
  encryption.encrypt = true;
  EXPECT_OK(Send(*dir_, encryption));
  EXPECT_EQ(called, longPath);

  SetShortNameRequest shortName;
  shortName.name = u"f";
  shortName.shortName = u"SHORT.TXT";
  EXPECT_CODE(Send(*dir_, shortName), FileError::Rename);
  const auto setShortName = +[](HANDLE, LPCWSTR name) { return called = AsUtf16(name), TRUE; };
  const ExportPatch patch("SetFileShortNameW", reinterpret_cast<void*>(setShortName));
  EXPECT_OK(Send(*dir_, shortName));
  EXPECT_EQ(called, u"SHORT.TXT");

  const FakeControlCodes codes([](FakeControlCodes::Call call) {
    return call.code == FSCTL_SET_COMPRESSION && call.input[0] == 1 ? 0 : ERROR_NOT_SUPPORTED;
  });
  CompressionRequest compression;
  EXPECT_CODE(Send(*dir_, compression), FileError::NotSupported);
  compression.compress = true;
  EXPECT_OK(Send(*dir_, compression));
}

TEST(PendingRenames, DeleteOnlyWhenNoNewNameIsGiven) {
  std::u16string move;
  PATCH_IMPORT(MoveFileExW, [&](auto, LPCWSTR from, LPCWSTR to, DWORD flags) {
    move = AsUtf16(from) + std::u16string(u" > ") + (to != nullptr ? AsUtf16(to) : u"nothing");
    return flags == MOVEFILE_DELAY_UNTIL_REBOOT;
  });
  const struct {
    std::optional<std::u16string_view> newName;
    std::u16string_view move;
  } cases[] = {{u"D:\\b", u"C:\\a > D:\\b"},
               {std::nullopt, u"C:\\a > nothing"},
               {u"..", u""},
               {u"", u""},
               {uR"(\\srv\share\b)", u""}};
  for (const auto& test : cases) {
    move.clear();
    PendingRenameRequest request;
    request.name = u"a";
    request.newName = test.newName;
    EXPECT_CODE(Send(*CreateRootDir()->OpenDir(u"C:"), request),
                test.move.empty() ? FileError::Rename : FileError{});
    EXPECT_EQ(move, test.move);
  }
}

TEST_F(DirRequests, CopySecurityFromOneEntryToAnother) {
  Run("touch from to && chmod 400 from && chmod 666 to");
  const auto entry = dir_->GetIterator(u"from");
  EXPECT_TRUE(entry->OwnerSid().starts_with(u"S-1-5-"));
  GetRawSecurityRequest read;
  ASSERT_OK(Send(*entry, read));

  SetRawSecurityRequest write;
  write.name = u"to";
  write.security = read.security;
  EXPECT_OK(Send(*dir_, write));
  EXPECT_EQ(Run("find to -perm /222"), "");
  {
    PATCH_IMPORT(SetFileSecurityW, [](auto, LPCWSTR, SECURITY_INFORMATION part, auto) {
      return part == DACL_SECURITY_INFORMATION || FailWith(ERROR_INVALID_OWNER);
    });
    EXPECT_OK(Send(*dir_, write));
  }
  write.name = u"missing";
  EXPECT_EQ(Send(*dir_, write).GetStringParameter("function"), "SetFileSecurityW");
  write.security = write.security.first(20);
  EXPECT_CODE(Send(*dir_, write), FileError::Corrupted);
}

// A volume whose journal holds records of 64 bytes from USN 640 on, and hands out two at a time.
class ChangeJournal : public HostFolderTest {
 protected:
  static Bytes Record(int64_t usn) {
    UsnRecord record{};
    record.length = 64;
    record.fileReference = usn;
    record.parentReference = 5;
    record.usn = usn;
    record.nameOffset = sizeof(record);
    record.nameSize = 4;
    Bytes bytes;
    Append(bytes, AsBytes(record));
    Append(bytes, ElementBytes(std::u16string_view(u"ab")));
    return bytes;
  }

  DWORD Answer(FakeControlCodes::Call call) const {
    if (call.code == FSCTL_QUERY_USN_JOURNAL) {
      call.Answer(AsBytes(UsnJournalData{77, 640, nextUsn_, 128, INT64_MAX, 0, 0}));
      return nextUsn_ != 0 ? ERROR_SUCCESS : ERROR_JOURNAL_NOT_ACTIVE;
    }
    if (call.code == FSCTL_READ_USN_JOURNAL && ByteView(call.input).Read<le64>(32) != 77) {
      return ERROR_INVALID_PARAMETER;
    }
    const int64_t start = AlignUp(ByteView(call.input).Read<le64>().Value(), 64);
    const int64_t end = std::min(start + 128, nextUsn_);
    Bytes batch;
    Append(batch, AsBytes(end));
    for (int64_t usn = start; usn < end; usn += 64) {
      Append(batch, Record(usn));
    }
    call.Answer(batch);
    return ERROR_SUCCESS;
  }

  int64_t nextUsn_ = 640 + 3 * 64;
  const FakeControlCodes codes_{[this](auto call) { return Answer(call); }};
  const FunctionPatch<ChangeJournal, decltype(GetVolumeNameForVolumeMountPointW)> volumeName_{
      "GetVolumeNameForVolumeMountPointW", [this](auto, LPCWSTR root, LPWSTR name, DWORD) {
        EXPECT_STREQ(root, LR"(\\?\Z:\)");
        Put("volume");
        return lstrcpyW(name, AsWide(folder_.DrivePath() + u"\\volume\\")) != nullptr;
      }};
};

TEST_F(ChangeJournal, IsReadFromAnyRecordOnWithoutWaiting) {
  UsnJournalRequest request;
  dir_->Remove(u"an older failure");
  ASSERT_OK(Send(*dir_, request));
  std::unique_ptr<UsnJournalReader> reader;
  ASSERT_OK(request.journal->CreateReader(0, reader));
  for (const int64_t usn : {640, 704, 768}) {
    EXPECT_TRUE(EqualBytes(reader->Read(), Record(usn)));
  }
  EXPECT_TRUE(reader->Read().empty());
  nextUsn_ += 64;
  EXPECT_CODE(request.journal->CreateReader(576, reader), FileError::UsnDataMissing);
  EXPECT_TRUE(EqualBytes(reader->Read(), Record(832)));

  ASSERT_OK(request.journal->CreateReader(641, reader));
  EXPECT_THROWS_CODE(reader->Read(), FileError::UsnEntryNotFound);

  nextUsn_ = 0;
  EXPECT_EQ(WindowsCodeOf(Send(*dir_, request)), DWORD{ERROR_JOURNAL_NOT_ACTIVE});
  EXPECT_EQ(request.journal->GetJournalData().journalId, 77u);
}

TEST_F(ChangeJournal, NamesAFileByItsExactReference) {
  FileRecordInfoReaderRequest request;
  ASSERT_OK(Send(*dir_, request));
  FileRecordInfo info;
  EXPECT_CODE(request.reader->GetFileRecordInfo(703, info), FileError::UsnEntryNotFound);
  EXPECT_OK(request.reader->GetFileRecordInfo(704, info));
  EXPECT_EQ(info.name, u"ab");
  EXPECT_EQ(info.parentReference, 5u);
}

}  // namespace
