#include <deque>

#include "file/nt/backup_fakes.h"
#include "file/nt/reparse.h"
#include "file/windows/host_fixture.h"
#include "file/windows/requests/fake_backup_api.h"
#include "support/memory_file.h"

namespace {

using Kind = BackupStreamKind;
using Answer = BackupErrorAnswer;
using namespace NtStreamId;

// Reports its end together with its last bytes.
class EagerlyEndingFile final : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;

  void Read(ByteSpan buffer, uint64_t& done) override {
    MemoryFile::Read(buffer, done);
    if (done < buffer.size()) {
      Fail(FileError::EndOfFile);
    }
  }
};

// The sender's side of both requests: keeps the streams of a backup and hands them to a restore.
struct Store final : file_backup_sink, file_restore_source, file_backup_callback {
  std::unique_ptr<file_backup_stream> GetStream(Kind kind) override {
    kinds.push_back(kind);
    return std::make_unique<RecordingStream>(streams.emplace_back());
  }

  std::unique_ptr<ri_file> NextStream(Kind& kind) override {
    if (next == kinds.size()) {
      return nullptr;
    }
    kind = kinds[next];
    const Bytes& bytes = streams[next++].bytes;
    return endsEagerly ? std::make_unique<EagerlyEndingFile>(bytes)
                       : std::make_unique<MemoryFile>(bytes);
  }

  void Progress(uint64_t bytes) override { total = bytes; }
  bool IsCancelled() override { return total >= cancelAt; }

  Answer HandleError(const Common::Error& error, std::u16string_view path) override {
    questions.push_back(error);
    askedAbout = path;
    return decide();
  }

  std::vector<Kind> kinds;
  std::deque<Recording> streams;
  size_t next = 0;
  bool endsEagerly = false;
  uint64_t total = 0;
  uint64_t cancelAt = UINT64_MAX;
  std::vector<Common::Error> questions;
  std::u16string askedAbout;
  std::function<Answer()> decide = [] { return Answer{99}; };
};

class BackupAndRestore : public HostFolderTest {
 protected:
  BackupAndRestore() {
    WriteHostFile(folder_ / "f", Joined({security_, objectId_, data_, sparse_, alternate_}));
  }

  Common::Error Backup(uint32_t flags = 0, std::u16string_view name = u"f") {
    Fill({});
    const the_identifier entry(name);
    BackupRequest request;
    request.parameters = {&store_, &store_, flags};
    request.entry = &entry;
    return Send(*dir_, request);
  }

  Common::Error Restore(std::u16string_view name, uint32_t flags = 0) {
    store_.next = 0;
    store_.total = 0;
    store_.questions.clear();
    RestoreRequest request;
    request.parameters = {&store_, &store_, flags};
    request.name = name;
    return Send(*dir_, request);
  }

  void Fill(std::initializer_list<std::pair<Kind, Bytes>> streams) {
    store_.kinds.clear();
    store_.streams.clear();
    store_.questions.clear();
    store_.total = 0;
    for (const auto& [kind, bytes] : streams) {
      store_.kinds.push_back(kind);
      store_.streams.push_back({bytes});
    }
  }

  // Shows every entry with these attributes as well.
  auto AddAttributes(DWORD attributes) {
    return FunctionPatch<BackupAndRestore, decltype(GetFileAttributesExW)>(
        "GetFileAttributesExW", [=](auto real, LPCWSTR path, auto level, void* data) {
          const BOOL found = real(path, level, data);
          static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(data)->dwFileAttributes |= attributes;
          return found;
        });
  }

  // Refuses every open that asks for one of these rights.
  auto RefuseOpens(DWORD rights) {
    return FunctionPatch<BackupAndRestore, decltype(CreateFileW)>(
        "CreateFileW", [=](auto real, LPCWSTR path, DWORD access, auto... rest) {
          SetLastError(ERROR_ACCESS_DENIED);
          return (access & rights) != 0 ? INVALID_HANDLE_VALUE : real(path, access, rest...);
        });
  }

  const Bytes security_ = SubStream(kSecurity, RandomBytes(100, 1));
  const Bytes objectId_ = SubStream(kObjectId, RandomBytes(64, 2));
  const Bytes data_ = SubStream(kData, RandomBytes(150'000, 3));
  const Bytes sparse_ = SubStream(kSparseBlock, RandomBytes(8 + 70'000, 4));
  const Bytes alternate_ = SubStream(kAlternateData, RandomBytes(70'000, 5), u":meta:$DATA");
  const Bytes stream_ = Joined({security_, data_, sparse_, alternate_, objectId_});
  const std::pair<Kind, Bytes> aFile_{Kind::Attributes, FromHex("20000000")};
  const std::pair<Kind, Bytes> aDirectory_{Kind::Attributes, FromHex("10000000")};

  FakeBackupApi api_;
  Store store_;
};

TEST_F(BackupAndRestore, AFileComesBackWithItsStreamsAttributesAndTime) {
  Run("touch -d @1400000000.5 f && chmod a-w f && echo older > copy && chmod a-w copy");
  ASSERT_OK(Backup());
  ASSERT_EQ(store_.kinds, (std::vector{Kind::Attributes, Kind::NtStream, Kind::Times}));
  EXPECT_EQ(store_.streams[0].bytes, FromHex("21000000"));
  EXPECT_TRUE(store_.streams[1].bytes == stream_);
  EXPECT_EQ(store_.total, 4 + stream_.size() + 16);

  for (const bool endsEagerly : {false, true}) {
    store_.endsEagerly = endsEagerly;
    EXPECT_OK(Restore(u"copy"));
    EXPECT_TRUE(ReadHostFile(folder_ / "copy") == stream_);
    EXPECT_EQ(Run("stat -c %.1Y copy; stat -c %A copy | cut -c3"), "1400000000.5\n-\n");
    EXPECT_EQ(store_.total, 4 + stream_.size() + 16);
  }
  EXPECT_OK(Restore(u"fresh", RestoreFlag::kNoTimes | RestoreFlag::kFollowReparsePoint));
  EXPECT_EQ(Run("find fresh -newer f -perm -u+w"), "fresh\n");
}

TEST_F(BackupAndRestore, FlagsLeaveOutClassesOfStreams) {
  ASSERT_OK(Backup(BackupFlag::kNoData | BackupFlag::kNoSecurity));
  EXPECT_TRUE(store_.streams[1].bytes == Joined({alternate_, objectId_}));
  ASSERT_OK(Backup(BackupFlag::kDataOnly));
  EXPECT_TRUE(store_.streams.back().bytes == Joined({data_, sparse_}));
  EXPECT_OK(Backup(BackupFlag::kDataOnly, u"."));
  EXPECT_TRUE(store_.kinds.empty());
}

TEST_F(BackupAndRestore, ARepeatAfterAFailureAnywhereGivesTheBytesOfACleanRun) {
  store_.decide = [] { return Answer::Retry; };
  for (size_t offset = 0; offset < stream_.size(); offset += offset < 300 ? 13 : 9973) {
    SCOPED_TRACE(offset);
    api_.failReadAt = offset;
    ASSERT_OK(Backup());
    ASSERT_EQ(store_.kinds, (std::vector{Kind::Attributes, Kind::NtStream, Kind::Times}));
    EXPECT_TRUE(store_.streams[1].bytes == stream_);
    EXPECT_EQ(store_.total, 4 + stream_.size() + 16);
    ASSERT_EQ(store_.questions.size(), 1u);
  }
  const Common::Error wrapped = store_.questions[0].FindCode(FileError::Backup);
  EXPECT_EQ(wrapped.GetWideStringParameter("Path"), store_.askedAbout);
  EXPECT_EQ(WindowsCodeOf(wrapped), DWORD{ERROR_CRC});
}

TEST_F(BackupAndRestore, ARepeatIsRefusedByTheCallbackOrByAChangedFile) {
  const auto failOnce = [&](std::function<Answer()> decide) {
    store_.decide = decide;
    api_.failReadAt = 100'000;
    const Common::Error error = Backup();
    EXPECT_EQ(store_.questions.size(), 1u);
    return error;
  };
  EXPECT_CODE(failOnce([] { return Answer::Cancel; }), FileError::Canceled);
  EXPECT_CODE(failOnce([] { return Answer::Ignore; }), FileError::Read);
  EXPECT_CODE(failOnce([&] { return Run("touch -d @1 f"), Answer::Retry; }), FileError::Changed);

  store_.decide = [] { return Answer::Ignore; };
  EXPECT_TRUE(Backup(0, u"Q:"));
  EXPECT_EQ(store_.askedAbout, uR"(\\?\Q:\\)");
}

TEST_F(BackupAndRestore, OnlyADeduplicatedFileIsReadThroughItsReparsePoint) {
  const auto attributes = AddAttributes(FILE_ATTRIBUTE_REPARSE_POINT);
  uint32_t tag = 0;
  const FakeControlCodes codes([&](auto call) { return call.Answer(AsBytes(tag)), 0; });
  bool followed = false;
  PATCH_IMPORT(CreateFileW, [&](auto real, auto path, auto access, auto share, auto security,
                                auto disposition, DWORD flags, auto model) {
    followed = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    return real(path, access, share, security, disposition, flags, model);
  });
  for (const uint32_t stored : {ReparseTag::kSymbolicLink, ReparseTag::kDeduplicated}) {
    tag = stored;
    EXPECT_OK(Backup());
    EXPECT_EQ(followed, tag == ReparseTag::kDeduplicated);
    EXPECT_EQ(store_.streams[0].bytes, FromHex("20040000"));
  }
  EXPECT_OK(Backup(BackupFlag::kFollowReparsePoint));
  EXPECT_EQ(store_.streams[0].bytes, FromHex("20000000"));
}

TEST_F(BackupAndRestore, AnEncryptedFileTravelsInPlainFormWithoutRawMode) {
  const auto attributes = AddAttributes(FILE_ATTRIBUTE_ENCRYPTED);
  ASSERT_OK(Backup());
  EXPECT_EQ(store_.kinds, (std::vector{Kind::Attributes, Kind::PlainContent, Kind::Times}));
  EXPECT_EQ(store_.total, 4 + stream_.size() + 16);
  EXPECT_OK(Restore(u"copy"));
  Run("cmp f copy");
  EXPECT_CODE(Backup(BackupFlag::kDataOnly), FileError::Read);
}

TEST_F(BackupAndRestore, AnEncryptedFileThatCannotBeOpenedTravelsRaw) {
  Bytes exported = RandomBytes(3001);
  Bytes imported;
  std::vector<ULONG> opens;
  int open = 0;
  PATCH_IMPORT(OpenEncryptedFileRawW, [&](auto, LPCWSTR, ULONG flags, void** context) {
    opens.push_back(flags);
    *context = &++open;
    return ERROR_SUCCESS;
  });
  PATCH_IMPORT(CloseEncryptedFileRaw, [&](auto...) { --open; });
  PATCH_IMPORT(ReadEncryptedFileRaw, [&](auto, PFE_EXPORT_FUNC take, void* context, void*) {
    const DWORD result = take(exported.data(), context, 1000);
    return result != 0 ? result : take(&exported[1000], context, 2001);
  });
  PATCH_IMPORT(WriteEncryptedFileRaw, [&](auto, PFE_IMPORT_FUNC give, void* context, void*) {
    BYTE piece[777];
    DWORD result = 0;
    for (ULONG size = sizeof(piece); size != 0 && (result = give(piece, context, &size)) == 0;) {
      Append(imported, {piece, size});
    }
    return result;
  });
  {
    const auto attributes = AddAttributes(FILE_ATTRIBUTE_ENCRYPTED);
    const auto refusal = RefuseOpens(GENERIC_READ);
    store_.cancelAt = 1004;
    EXPECT_CODE(Backup(BackupFlag::kRawEncrypted, u"."), FileError::Canceled);
    store_.cancelAt = UINT64_MAX;
    ASSERT_OK(Backup(BackupFlag::kRawEncrypted));
  }
  EXPECT_EQ(store_.kinds, (std::vector{Kind::Attributes, Kind::RawEncrypted, Kind::Times}));
  EXPECT_OK(Restore(u"f"));
  EXPECT_EQ(imported, exported);
  EXPECT_EQ(store_.total, 4 + exported.size() + 16);

  store_.endsEagerly = true;
  const Common::Error error = Restore(u"f");
  EXPECT_CODE(error, FileError::Restore);
  EXPECT_EQ(error.GetNumericParameter("Hints"), 3u);
  EXPECT_EQ(opens, (std::vector<ULONG>{CREATE_FOR_DIR, 0, CREATE_FOR_IMPORT, CREATE_FOR_IMPORT}));
  EXPECT_EQ(open, 0);
}

TEST_F(BackupAndRestore, AFailedRestoreRemovesOnlyWhatItMade) {
  Fill({aFile_, {Kind::PlainContent, data_}});
  store_.cancelAt = 60'000;
  EXPECT_CODE(Restore(u"cancelled"), FileError::Canceled);
  store_.cancelAt = UINT64_MAX;
  store_.endsEagerly = true;
  EXPECT_CODE(Restore(u"failed"), FileError::Restore);

  dir_->CreateDir(u"existing");
  {
    const auto refusal = RefuseOpens(WRITE_DAC);
    store_.decide = [] { return Answer::Cancel; };
    for (const auto& [attributes, name] :
         {std::pair(aFile_, u"file"), {aDirectory_, u"new"}, {aDirectory_, u"existing"}}) {
      Fill({attributes, {Kind::NtStream, stream_}});
      EXPECT_CODE(Restore(name), FileError::Canceled);
      EXPECT_CODE(store_.questions.at(0), FileError::WriteSecurity);
    }
  }
  Fill({{Kind::NtStream, stream_}});
  EXPECT_OK(Restore(u"without attributes"));
  Fill({{Kind::Times, {}}, aFile_, {Kind::PosixAttributes, data_}});
  EXPECT_OK(Restore(u"empty"));
  EXPECT_EQ(Run("ls; wc -c < empty"), "empty\nexisting\nf\n0\n");
}

TEST_F(BackupAndRestore, TheCallbackDecidesOnWhatTheTargetRefuses) {
  const struct {
    DWORD refusal;
    Answer answer;
    FileError result;
    size_t written;
  } cases[] = {
      {ERROR_ACCESS_DENIED, Answer::Retry, {}, stream_.size()},
      {ERROR_ACCESS_DENIED, Answer::Ignore, {}, stream_.size()},
      {ERROR_ACCESS_DENIED, Answer::Cancel, FileError::Canceled, 65536},
      {ERROR_ACCESS_DENIED, Answer{7}, FileError::Restore, 65536},
      {ERROR_PATH_NOT_FOUND, Answer::Retry, {}, stream_.size()},
      {ERROR_PATH_NOT_FOUND, Answer::Ignore, {}, 65536},
      {ERROR_PATH_NOT_FOUND, Answer{7}, FileError::Restore, 65536},
      {ERROR_DISK_FULL, Answer::Retry, FileError::Restore, 65536},
  };
  Fill({aFile_, {Kind::NtStream, stream_}});
  for (const auto& test : cases) {
    bool refused = false;
    api_.checkWrite = [&](size_t offset, bool processSecurity) {
      EXPECT_EQ(processSecurity, !refused || test.answer != Answer::Ignore);
      return offset > 0 && !std::exchange(refused, true) ? test.refusal : 0;
    };
    store_.decide = [&] { return test.answer; };
    EXPECT_CODE(Restore(u"copy"), test.result);
    EXPECT_TRUE(EqualBytes(ReadHostFile(folder_ / "copy"), ByteView(stream_).Sub(0, test.written)));
  }
}

TEST_F(BackupAndRestore, AFileThatCannotBeWrittenPassesOnlyIfItHoldsTheStreamAlready) {
  const Bytes otherSecurity = SubStream(kSecurity, RandomBytes(70'000, 9));
  const Bytes small = SubStream(kData, RandomBytes(10));
  Bytes changedLate = stream_;
  changedLate.back() ^= 1;
  const struct {
    Bytes existing;
    Bytes incoming;
    bool equal;
  } cases[] = {
      {stream_, stream_, true},
      {stream_, changedLate, false},
      {Joined({security_, data_}), Joined({otherSecurity, data_}), true},
      {Joined({small, security_}), small, true},
      {Joined({security_, small}), Joined({otherSecurity, data_}), false},
      {{}, small, false},
      {data_, Joined({data_, small}), false},
      {Joined({data_, small}), data_, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(&test - cases);
    WriteHostFile(folder_ / "f", test.existing);
    const auto lock = dir_->OpenI(u"f", /*share=*/false);
    Fill({aFile_, {Kind::NtStream, test.incoming}});
    EXPECT_CODE(Restore(u"f"), test.equal ? FileError{} : FileError::Restore);
    EXPECT_TRUE(ReadHostFile(folder_ / "f") == test.existing);
  }
}

TEST_F(BackupAndRestore, TimesThatCannotBeSetMustBeRightAlready) {
  ASSERT_OK(Backup());
  store_.streams[1].bytes = ReadHostFile(folder_ / "f");
  const auto refusal = RefuseOpens(GENERIC_WRITE | FILE_WRITE_ATTRIBUTES);
  EXPECT_OK(Restore(u"f"));
  store_.streams[2].bytes[0] ^= 1;
  EXPECT_TRUE(Restore(u"f").FindCode(FileError::AccessDenied));
}

}  // namespace
