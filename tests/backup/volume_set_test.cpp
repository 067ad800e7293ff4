/*
 * Writes, appends to and reads sets of numbered volumes on an in-memory disk, and compares them
 * with the bytes written and with what an oracle reads. The usual path is WriteSample, which makes
 * arch1.ext to arch3.ext, then AppendToArchive, which adds arch4.ext, then a change to some file,
 * then another append or a read. Tests of a refusal copy the files first and compare them
 * afterwards. The fixture's disk lasts for the whole test, so loops that need a fresh set clear it
 * first.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/archive_append.h"
#include "backup/archive_fixture.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"

namespace backupmedia {
namespace {

using Answer = ArchiveCallback::Answer;
using Kind = ArchiveCallback::Kind;

constexpr ArchiveKind kSet = ArchiveKind::VolumeSet;
constexpr int64_t kVolumeSize = 8192;
// A full volume is 8192 bytes, of which 32 are header, so it carries 8160 bytes of the stream.
constexpr int64_t kPayload = kVolumeSize - 32;
const FileSpaceParams kSplit{.unbuffered = true, .volumeSizeLimit = kVolumeSize};

class VolumeSet : public ArchiveTest {
 protected:
  // While a set is being written its first volume is called arch1.ext; a set that ends as one
  // volume is left as arch.ext alone.
  std::unique_ptr<MultiFileArchiveWriter> NewWriter(
      const FileSpaceParams& params, std::unique_ptr<ArchiveCallback> callback = {}) {
    return std::make_unique<MultiFileArchiveWriter>(CreateFileSpace(dir_.OpenRioDir(), params),
                                                    u"arch.ext", std::move(callback), false, 4096);
  }

  // Three volumes.
  void WriteSample() { WriteAndFlush(*NewWriter(kSplit), sample_); }

  // Does not throw: a failed open gives null and leaves the code in error_. With `search` false
  // the named file itself is taken as the last volume, so a middle volume is refused and an older
  // footer gives the older, shorter stream.
  std::unique_ptr<ri_file> Open(std::u16string_view name, bool search,
                                std::unique_ptr<ArchiveCallback> callback = {}) {
    return OpenMultiFileArchive(dir_, name, std::move(callback), error_, search, 0);
  }

  // `from` must exist, or at() throws. A file already called `to` is replaced, which the test of
  // the diverged copy uses; equal names would delete the file.
  void Move(const std::u16string& from, const std::u16string& to) {
    disk_.files[to] = disk_.files.at(from);
    disk_.files.erase(from);
  }

  // 2 * 8160 + 1000 = 17320 bytes: two full volumes and a third that holds 1000 stream bytes and
  // the footer. The tests of cut volumes rely on that split.
  const Bytes sample_ = RandomBytes(2 * kPayload + 1000);
  Common::Error error_;
};

TEST_F(VolumeSet, TheOracleReassemblesItWhereverTheFooterFalls) {
  for (const uint32_t alignment : {0, 512, 4096}) {
    // The footer of two volumes is 56 bytes long.
    for (const int64_t size : {int64_t{0}, 2 * kPayload - 56, 2 * kPayload - 55, 2 * kPayload - 1,
                               2 * kPayload, 2 * kPayload + 1}) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << ", size " << size);
      disk_.files.clear();
      disk_.sectorSize = alignment;
      const Bytes data = RandomBytes(size);
      const auto writer = NewWriter(kSplit);
      WriteAndFlush(*writer, data);
      EXPECT_EQ(writer->SeekRel(0), data.size());
      // With 2 * 8160 - 56 bytes the footer ends exactly at the end of volume 2, so two files are
      // enough. With one byte more it no longer fits there and a third volume is made, even where
      // the data alone would fill just two. An empty stream still makes one volume.
      EXPECT_EQ(disk_.files.size(), size == 0 ? 1u : size == 2 * kPayload - 56 ? 2u : 3u);
      EXPECT_SAME_BYTES(ReadWithOracle(kSet), data);
      EXPECT_SAME_BYTES(Content(kSet), data);
    }
  }
}

TEST_F(VolumeSet, ReadsAllThreeFormatsAsTheOracleWritesThem) {
  using InfoKind = ArchiveVolumeInfo::Kind;
  const std::tuple<std::string, std::string, InfoKind> formats[] = {
      {"a2b924ce", "arch3.ext", InfoKind::TapeVolume},
      {"44686eb4", "arch3.ext", InfoKind::BackupVolume},
      {"8f5c36c6", "arch.ext", InfoKind::PlainLastVolume}};
  for (const auto& [magic, last, kind] : formats) {
    SCOPED_TRACE(magic);
    const TempDir temp;
    WriteHostFile(temp / "in", sample_);
    RunChecked("cd " + Quote(temp.Path()) + " && " + Oracle() + " write-set " + magic +
               " in arch1.ext arch2.ext " + last);
    disk_.files.clear();
    const std::string names[] = {"arch1.ext", "arch2.ext", last};
    for (const auto& name : names)
      FileBytes(Utf8ToUtf16(name)) = ReadHostFile(temp / name);
    for (const auto& name : names) {
      EXPECT_SAME_BYTES(Content(kSet, Utf8ToUtf16(name)), sample_) << name;
      ArchiveVolumeInfo info;
      ASSERT_OK(GetArchiveVolumeInfo(dir_, Utf8ToUtf16(name), info));
      EXPECT_EQ(info.kind, kind);
      EXPECT_EQ(info.role == ArchiveVolumeInfo::Role::Last, name == last);
    }

    const auto append = [&] { WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_); };
    if (kind == InfoKind::PlainLastVolume) {
      EXPECT_THROWS_CODE(append(), FileError::NotSupported);
    } else {
      append();
      EXPECT_SAME_BYTES(Content(kSet), Joined(sample_, sample_));
    }
  }
}

TEST_F(VolumeSet, AppendsLeaveOldVolumesAloneAndAnyVolumeOpensTheSet) {
  // A leftover under the first volume's name must not disturb the new set: it is replaced, and the
  // finished single volume then goes by the plain name.
  FileBytes(u"arch1.ext") = ToBytes("stale");
  Bytes expected = RandomBytes(5000);
  WriteAndFlush(*NewWriter({}), expected);
  ASSERT_EQ(FileNames(), Names{u"arch.ext"});
  const Bytes first = FileBytes(u"arch.ext");

  for (int round = 0; round < 2; ++round) {
    const auto archive = AppendToArchive(kSet, dir_, u"arch.ext", kSplit);
    for (const Bytes& more : {sample_, RandomBytes(10, round)}) {
      WriteAndFlush(*archive, more);
      Append(expected, more);
      EXPECT_SAME_BYTES(ReadWholeFile(*archive), expected);
    }
  }
  EXPECT_SAME_BYTES(FileBytes(u"arch.ext"), first);
  EXPECT_SAME_BYTES(ReadWithOracle(kSet), expected);
  for (const auto& name : FileNames())
    EXPECT_SAME_BYTES(Content(kSet, name), expected);

  // The footer of arch.ext still describes the first commit, hence 5000 bytes. arch2.ext is full
  // of data and ends without a footer, so it cannot be opened as the last volume.
  EXPECT_EQ(Open(u"arch.ext", /*search=*/false)->Size(), 5000u);
  EXPECT_FALSE(Open(u"arch2.ext", /*search=*/false));
  EXPECT_CODE(error_, FileError::NotLastVolume);
}

TEST_F(VolumeSet, AnAppendNeverReplacesAStrangerOrACommittedVolume) {
  // Returns the files as they were before the append, so that the caller can compare them once the
  // writer is gone too: a writer that is destroyed removes its uncommitted volumes, and nothing
  // else may go with them.
  const auto expectRefusal = [&](const std::function<void()>& append) {
    const auto before = Files();
    EXPECT_THROWS_CODE(append(), FileError::AlreadyExists);
    return before;
  };
  const auto expectUntouched = [&](const std::map<std::u16string, Bytes>& before) {
    EXPECT_TRUE(Files() == before);
  };
  // Each is a set of one volume. The 1 at the end of the name reads as a volume number, so the
  // next volume of backup1.ext would be backup2.ext, which belongs to the other set.
  WriteAndFlush(*CreateArchive(kSet, dir_, u"backup1.ext"), sample_);
  WriteAndFlush(*CreateArchive(kSet, dir_, u"backup2.ext"), sample_);
  // Seen when the append begins.
  auto before = expectRefusal([&] { AppendToArchive(kSet, dir_, u"backup1.ext"); });
  expectUntouched(before);

  // Another save commits one volume, or several, that this one's search has not seen.
  for (const FileSpaceParams& params : {FileSpaceParams{}, kSplit}) {
    disk_.files.clear();
    WriteSample();
    // `late` has finished its search when the other append commits arch4.ext, so only a check at
    // its own write can notice the taken name.
    auto late = AppendToArchive(kSet, dir_, u"arch.ext");
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext", params), sample_);
    before = expectRefusal([&] { WriteAndFlush(*late, sample_); });
    late.reset();
    expectUntouched(before);
  }
}

// A volume that holds a commit is never replaced, so an append whose search passed over it fails,
// and it does so before it writes. A save that was killed may leave its last volume at any length
// short of its footer's last sector, down to nothing, or grown for its header, whose bytes never
// arrived; a last volume cut short anywhere looks the same, and the next append replaces it.
TEST_F(VolumeSet, ADamagedLastVolumeStopsTheNextAppendBeforeItWrites) {
  // Each of these alters one byte of arch4.ext and keeps its length, so the volume must count as
  // committed though it cannot be read as one.
  const std::pair<const char*, std::function<void(Bytes&)>> damages[] = {
      {"magic", [](Bytes& bytes) { bytes[0] = 0; }},
      {"header size", [](Bytes& bytes) { bytes[4] = 37; }},
      {"checksum", [](Bytes& bytes) { bytes[9] = 0; }},
      {"footer size that would skip the checksum",
       [](Bytes& bytes) { bytes[bytes.size() - 5] = 23; }},
      {"footer size too large", [](Bytes& bytes) { bytes[bytes.size() - 5] = 37; }},
      {"footer magic", [](Bytes& bytes) { bytes[bytes.size() - 1] = 0; }},
      {"footer's archive id", [](Bytes& bytes) { bytes[bytes.size() - 10] ^= 1; }},
  };
  const auto damaged = [&](const std::function<void(Bytes&)>& damage) {
    disk_.files.clear();
    WriteSample();
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
    damage(FileBytes(u"arch4.ext"));
    return Files();
  };
  for (const auto& [what, damage] : damages) {
    const auto before = damaged(damage);
    const Common::Error error = ErrorThrownBy([&] { AppendToArchive(kSet, dir_, u"arch.ext"); });
    EXPECT_CODE(error, FileError::AlreadyExists) << what;
    EXPECT_EQ(error.GetWideStringParameter("path"), u"arch4.ext") << what;
    EXPECT_TRUE(Files() == before) << what;
  }
  std::vector<std::pair<std::string, std::function<void(Bytes&)>>> leftovers;
  for (const size_t cut : {1, 100, 512, 4096}) {
    leftovers.emplace_back("cut by " + std::to_string(cut),
                           [cut](Bytes& bytes) { bytes.resize(bytes.size() - cut); });
  }
  for (const size_t length : {517, 100, 32, 0}) {
    leftovers.emplace_back("cut to " + std::to_string(length),
                           [length](Bytes& bytes) { bytes.resize(length); });
  }
  // Buffered, the first write of a volume is its header.
  leftovers.emplace_back("a header of zeros", [](Bytes& bytes) { bytes.assign(32, 0); });
  for (const auto& [what, leftover] : leftovers) {
    SCOPED_TRACE(what);
    damaged(leftover);
    // The content is the sample twice, not three times: the commit in the cut volume is gone, and
    // the new append has taken its name and place.
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
    EXPECT_SAME_BYTES(Content(kSet), Joined(sample_, sample_));
  }
}

// The newest footer says how many stream bytes each volume holds, and it is written only after they
// were flushed. A volume that holds fewer was cut short after the commit: the append refuses before
// it writes. A volume that lost only the footer of an older commit still holds all its bytes.
TEST_F(VolumeSet, AVolumeCutShortBeforeTheNewestFooterStopsTheNextAppendBeforeItWrites) {
  constexpr uint64_t kHeader = 32;
  constexpr uint64_t kThirdData = 1000;
  const auto committed = [&] {
    disk_.files.clear();
    WriteSample();
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
  };
  // Sizes after the cut. arch1.ext and arch2.ext are full, so losing one byte already loses stream
  // data; arch3.ext holds 32 + 1000 bytes before its footer, so 1031 is the largest size that is
  // too short.
  const std::pair<const char16_t*, uint64_t> cuts[] = {{u"arch1.ext", kVolumeSize - 1},
                                                       {u"arch1.ext", kHeader},
                                                       {u"arch2.ext", kVolumeSize - 512},
                                                       {u"arch2.ext", kHeader},
                                                       {u"arch3.ext", kHeader + kThirdData - 1}};
  for (const auto& [name, size] : cuts) {
    SCOPED_TRACE(testing::Message() << Utf16ToUtf8(name) << " cut to " << size);
    committed();
    FileBytes(name).resize(size);
    const auto before = Files();
    const Common::Error error = ErrorThrownBy([&] { AppendToArchive(kSet, dir_, u"arch.ext"); });
    EXPECT_CODE(error, FileError::Corrupted);
    EXPECT_EQ(error.GetWideStringParameter("path"), name);
    EXPECT_TRUE(Files() == before);
  }
  committed();
  // At exactly 1032 bytes arch3.ext has lost its footer and nothing else. The newer footer in
  // arch4.ext accounts for its data, so the append goes ahead.
  FileBytes(u"arch3.ext").resize(kHeader + kThirdData);
  WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
  EXPECT_SAME_BYTES(Content(kSet), Joined({sample_, sample_, sample_}));
}

// An older volume may be kept on other media. The append reads nothing of it, so it neither asks
// for it nor fails, and the set reads back whole once the volume is back; a volume that is there
// is still checked.
TEST_F(VolumeSet, AnAppendNeedsNothingOfAVolumeThatIsNotAtHand) {
  for (const char16_t* away : {u"arch1.ext", u"arch2.ext"}) {
    SCOPED_TRACE(testing::Message() << Utf16ToUtf8(away) << " away");
    disk_.files.clear();
    WriteSample();
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
    Move(away, u"away");
    Common::Error error;
    auto archive =
        AppendMultiFileArchive(dir_, u"arch4.ext", Script([](ArchiveCallback& request) {
                                 // A request for the volume about to be written is fine; one to
                                 // read would mean that the append wanted the missing volume.
                                 EXPECT_EQ(request.direction, ArchiveCallback::Direction::Write);
                               }),
                               {}, error, /*search=*/true);
    ASSERT_OK(error);
    archive->SeekEnd(0);
    WriteAndFlush(*archive, sample_);
    archive.reset();
    Move(u"away", away);
    EXPECT_SAME_BYTES(Content(kSet), Joined({sample_, sample_, sample_}));
  }
  disk_.files.clear();
  WriteSample();
  WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
  // The missing arch1.ext must not end the check before the short arch2.ext is found.
  Move(u"arch1.ext", u"away");
  FileBytes(u"arch2.ext").resize(kVolumeSize - 512);
  const auto before = Files();
  const Common::Error error = ErrorThrownBy([&] { AppendToArchive(kSet, dir_, u"arch4.ext"); });
  EXPECT_CODE(error, FileError::Corrupted);
  EXPECT_EQ(error.GetWideStringParameter("path"), u"arch2.ext");
  EXPECT_TRUE(Files() == before);
}

// Before a mount serves a disk that the host may write, it asks the set what would stop the save's
// append. The reader finds that as the append would refuse it, wherever the damage lies, without
// asking the callback, and the set still reads as before.
TEST_F(VolumeSet, AReaderAnswersWhatWouldStopAnAppend) {
  // `refusal` is what both the append and the reader must give, with 0 where nothing stands in the
  // way. The code depends on the damage: a short volume or a bad header is Corrupted, an empty
  // file is EndOfFile.
  const struct {
    const char* what;
    std::function<void()> change;
    Common::ErrorCode refusal;
    bool named;  // The refusal names the volume.
  } cases[] = {
      {"sound", [] {}, 0, false},
      {"an older volume away", [&] { Move(u"arch2.ext", u"away"); }, 0, false},
      {"an older volume cut by 4 KiB", [&] { FileBytes(u"arch2.ext").resize(kVolumeSize - 4096); },
       FileError::Corrupted, true},
      {"an older volume's header", [&] { FileBytes(u"arch2.ext")[0] ^= 1; }, FileError::Corrupted,
       false},
      {"an older volume emptied", [&] { FileBytes(u"arch2.ext").clear(); }, FileError::EndOfFile,
       false},
  };
  for (const auto& [what, change, refusal, named] : cases) {
    SCOPED_TRACE(what);
    disk_.files.clear();
    WriteSample();
    WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
    change();
    const auto before = Files();
    // An append that is allowed is dropped here before it writes, so the comparison of files at
    // the end holds for the sound cases too.
    EXPECT_CODE(ErrorThrownBy([&] { AppendToArchive(kSet, dir_, u"arch4.ext"); }), refusal);
    const auto reader = Open(u"arch4.ext", /*search=*/true, Script([](ArchiveCallback& request) {
                               ADD_FAILURE() << "asked for volume " << request.volumeNumber;
                             }));
    ASSERT_OK(error_);
    AppendBlockerRequest request;
    reader->IOCTL(request);
    // The blocker comes back inside the request; the reader itself must stay without an error,
    // since it goes on reading.
    ASSERT_OK(reader->TakeError());
    EXPECT_CODE(request.blocker, refusal);
    if (named) {
      EXPECT_EQ(request.blocker.GetWideStringParameter("path"), u"arch2.ext");
    }
    // The newest volume holds the whole second copy.
    reader->Seek(std::ssize(sample_));
    Bytes second(sample_.size());
    uint64_t done = 0;
    reader->Read(second, done);
    EXPECT_OK(reader->TakeError());
    EXPECT_SAME_BYTES(second, sample_);
    EXPECT_TRUE(Files() == before);
  }

  // The oldest format names its last volume plainly, and takes no append.
  disk_.files.clear();
  const TempDir temp;
  WriteHostFile(temp / "in", sample_);
  RunChecked("cd " + Quote(temp.Path()) + " && " + Oracle() +
             " write-set 8f5c36c6 in arch1.ext arch.ext");
  for (const char16_t* name : {u"arch1.ext", u"arch.ext"})
    FileBytes(name) = ReadHostFile(temp / Utf16ToUtf8(name));
  EXPECT_THROWS_CODE(AppendToArchive(kSet, dir_, u"arch.ext"), FileError::NotSupported);
  AppendBlockerRequest request;
  const auto reader = Open(u"arch.ext", /*search=*/true);
  ASSERT_OK(error_);
  reader->IOCTL(request);
  ASSERT_OK(reader->TakeError());
  EXPECT_CODE(request.blocker, FileError::NotSupported);
}

// A host may name the volumes itself, through the callback, while the append reads the set; the
// new volumes still continue the set under the set's own names.
TEST_F(VolumeSet, AnAppendThatTheCallbackLedToAMovedVolumeNamesItsVolumesAsTheSet) {
  WriteSample();
  disk_.folders.insert(u"other");
  Move(u"arch1.ext", u"other\\moved.ext");
  Common::Error error;
  // Volume 4 is not listed, so a request for it is left as it is and the writer keeps the name it
  // chose. The callback also answers only requests that carry an error.
  const std::map<uint32_t, std::u16string> listed = {
      {1, u"other\\moved.ext"}, {2, u"arch2.ext"}, {3, u"arch3.ext"}};
  auto archive = AppendMultiFileArchive(
      dir_, u"arch3.ext", Script([&](ArchiveCallback& request) {
        const auto name = listed.find(request.volumeNumber);
        if (request.kind == Kind::VolumeNeeded && request.error && name != listed.end())
          request.SetVolumePath(name->second);
      }),
      {}, error, /*search=*/true);
  ASSERT_OK(error);
  EXPECT_SAME_BYTES(ReadWholeFile(*archive), sample_);
  WriteAndFlush(*archive, sample_);
  archive.reset();
  EXPECT_EQ(FileNames(), (Names{u"arch2.ext", u"arch3.ext", u"arch4.ext", u"other\\moved.ext"}));
  Move(u"other\\moved.ext", u"arch1.ext");
  EXPECT_SAME_BYTES(Content(kSet), Joined(sample_, sample_));
}

// Both appends start at arch4.ext: the first makes one volume, the second arch4.ext to arch6.ext.
// Putting the first one's volume back gives a file with the right name and number that belongs to
// another commit. The open of arch6.ext still succeeds; the mismatch shows when the set is read.
TEST_F(VolumeSet, AVolumeFromADivergedCopyIsRefused) {
  WriteSample();
  WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
  Move(u"arch4.ext", u"diverged");
  WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext", kSplit), sample_);
  Move(u"diverged", u"arch4.ext");
  const auto archive = Open(u"arch6.ext", /*search=*/false);
  EXPECT_THROWS_CODE(ReadWholeFile(*archive), FileError::Corrupted);
}

// Only a volume that is damaged or unfinished is passed over. A failed open or read says nothing of
// the volume, whose footer may hold the newest commit: wherever one fails while the set is opened,
// to be read or appended to, the open fails with that error.
TEST_F(VolumeSet, AFailedReadOrOpenFailsTheOpenAndPassesOverNoCommit) {
  WriteSample();
  WriteAndFlush(*AppendToArchive(kSet, dir_, u"arch.ext"), sample_);
  const Bytes whole = Joined(sample_, sample_);
  const std::pair<FaultPlan::Call, FileError> faults[] = {{FaultPlan::kRead, FileError::Read},
                                                          {FaultPlan::kOpen, FileError::Open}};
  const auto read = [&] { return Open(u"arch.ext", /*search=*/true); };
  const auto append = [&] {
    return AppendMultiFileArchive(dir_, u"arch.ext", nullptr, {}, error_, /*search=*/true);
  };
  const std::function<std::unique_ptr<ri_file>()> opens[] = {read, append};
  for (const auto& [call, planted] : faults) {
    for (const auto& open : opens) {
      FaultPlan& plan = *disk_.faults;
      plan.error = planted;
      // Moves the fault one call further each time, until an open finishes with fewer than n such
      // calls and the fault does not trip. So each read or open made along the way fails once. The
      // limit of 100 turns a loop that would not end into a test failure.
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message()
                     << "call " << n << " fails with " << Utf16ToUtf8(MessageOf(planted)));
        ASSERT_LT(n, 100u);
        plan.FailNth(n, call);
        const auto archive = open();
        // Disarmed before the result is looked at, so that the reads of the check below cannot
        // trip the fault.
        plan.Disarm();
        if (plan.tripped) {
          EXPECT_FALSE(archive);
          EXPECT_CODE(error_, planted);
          continue;
        }
        ASSERT_OK(error_);
        PassedOverRequest passed;
        archive->IOCTL(passed);
        EXPECT_OK(passed.passedOver);
        EXPECT_SAME_BYTES(ReadWholeFile(*archive), whole);
        break;
      }
    }
  }
}

TEST_F(VolumeSet, TheCallbackSuppliesAMissingVolumeOrCancels) {
  WriteSample();
  disk_.folders.insert(u"other");
  Move(u"arch2.ext", u"other\\moved.ext");
  EXPECT_THROWS_CODE(ReadWholeFile(*Open(u"arch3.ext", false)), FileError::NotFound);

  auto archive = Open(u"arch3.ext", false, Script([](ArchiveCallback& request) {
                        request.answer = Answer::Cancel;
                        // With NotFound cleared, the answer decides the outcome, and the read ends
                        // in Canceled.
                        request.SetError({});
                      }));
  EXPECT_THROWS_CODE(ReadWholeFile(*archive), FileError::Canceled);

  int requests = 0;
  archive = Open(u"arch3.ext", false, Script([&](ArchiveCallback& request) {
                   EXPECT_EQ(request.volumeNumber, 2u);
                   EXPECT_EQ(request.volumePath, u"arch2.ext");
                   EXPECT_CODE(request.error, FileError::NotFound);
                   EXPECT_EQ(request.readCount, 2u) << "the open third volume is read ahead";
                   // The first request goes back unanswered, which makes the reader ask again for
                   // the same volume; the path is given the second time.
                   if (++requests == 2)
                     request.SetVolumePath(u"other\\moved.ext");
                 }));
  EXPECT_SAME_BYTES(ReadWholeFile(*archive), sample_);
  EXPECT_EQ(requests, 2);
}

// A drive for removable media, behind a login.
class GuardedDrive : public MemoryDir {
 public:
  // The base copies `volume` before volume_ moves it away, since bases are initialized first.
  // `logins` is held by reference and must outlive the drive and the folders opened from it.
  GuardedDrive(std::shared_ptr<MemoryVolume> volume, Names& logins)
      : MemoryDir(volume), volume_(std::move(volume)), logins_(logins) {}

  std::unique_ptr<rio_dir> OpenDir(std::u16string_view) override {
    return std::make_unique<GuardedDrive>(volume_, logins_);
  }
  EntryKind GetDriveKind() override { return EntryKind::RemovableDrive; }
  // A login adds three entries, user name, password and path, with "none" for a field left out. It
  // is recorded and goes no further; other requests go on to the memory folder.
  void IOCTL(ControlRequest& request) override {
    const auto* login = request.As<SetPasswordRequest>();
    if (!login)
      return MemoryDir::IOCTL(request);
    for (const auto& field : {login->userName, login->password, login->path})
      logins_.emplace_back(field.value_or(u"none"));
  }

 private:
  std::shared_ptr<MemoryVolume> volume_;
  Names& logins_;
};

TEST_F(VolumeSet, CredentialsReachTheDriveAndAMediumIsLetGoBeforeItIsChanged) {
  const auto disk = std::make_shared<MemoryVolume>();
  Names logins;
  GuardedDrive drive(disk, logins);
  const auto redirect = [](ArchiveCallback& request) {
    if (request.kind != Kind::VolumeNeeded || request.volumeNumber != 3)
      return;
    request.password = u"secret";
    request.SetVolumePath(u"last.ext");
  };
  MultiFileArchiveWriter writer(CreateFileSpace(drive.OpenRioDir(), kSplit), u"arch.ext",
                                Script(redirect), false);
  WriteAndFlush(writer, sample_);
  // Only volume 3 was given a password, so writing three volumes makes a single login. The
  // exchange empties the list for the reader's part.
  EXPECT_EQ(std::exchange(logins, {}), (Names{u"none", u"secret", u"last.ext"}));

  auto callback = Script([&](ArchiveCallback& request) {
    // The disk's map must be the sole owner of each content at this moment. Since `writer` is
    // still alive, this also shows that it holds no volume open after its flush.
    for (const auto& [name, content] : disk->files)
      EXPECT_EQ(content.use_count(), 1) << "a volume is still open";
    request.userName = u"me";
    request.SetVolumePath(NumberedName(request.volumeNumber));
  });
  const auto archive =
      OpenMultiFileArchive(drive, u"last.ext", std::move(callback), error_, false, 0);
  ASSERT_OK(error_);
  EXPECT_SAME_BYTES(ReadWholeFile(*archive), sample_);
  EXPECT_EQ(logins, (Names{u"me", u"none", u"arch1.ext", u"me", u"none", u"arch2.ext"}));
}

TEST_F(VolumeSet, AMediumThatCannotBeFormattedEndsTheArchive) {
  const auto format = [](ArchiveCallback& request) { request.answer = Answer::Format; };
  EXPECT_THROWS_CODE(WriteAndFlush(*NewWriter({}, Script(format)), sample_),
                     FileError::NotSupported);
  EXPECT_EQ(FileNames(), Names{});
}

TEST_F(VolumeSet, TheReaderDescribesAndPreloadsVolumes) {
  WriteSample();
  const auto archive = Open(u"arch3.ext", false);
  const auto openRun = [&] {
    VolumeBoundsRequest bounds;
    archive->IOCTL(bounds);
    return std::pair(bounds.start, bounds.length);
  };
  archive->Seek(kPayload + 5);
  // Position 8165 lies in volume 2, which joins the open volume 3: the run starts at 8160 and is
  // 8160 + 1000 = 9160 bytes long.
  EXPECT_EQ(openRun(), std::pair(kPayload, kPayload + 1000));
  DismountRequest dismount;
  archive->IOCTL(dismount);
  PreloadRequest preload;
  preload.length = kPayload;
  archive->IOCTL(preload);
  // The dismount let volume 3 go. The preload of 8160 bytes and the position in volume 2 now give
  // a run of volumes 1 and 2, from 0 to 16320.
  EXPECT_EQ(openRun(), std::pair(int64_t{0}, 2 * kPayload));

  VolumeInfoRequest info;
  archive->IOCTL(info);
  // Indexes count from 0: index 1 starts at 8160 and so is arch2.ext, and index 3, tried below, is
  // past the end.
  EXPECT_EQ(std::tuple(info.index, info.start, info.length), std::tuple(1u, kPayload, kPayload));
  ArchiveTimeRequest time;
  archive->IOCTL(time);
  ArchiveVolumeInfo volume;
  ASSERT_OK(GetArchiveVolumeInfo(dir_, u"arch1.ext", volume));
  EXPECT_EQ(time.identity, volume.archiveId | 0x44686EB400000000);
  ASSERT_OK(archive->GetError());

  info.index = 3;
  archive->IOCTL(info);
  EXPECT_CODE(archive->TakeError(), FileError::EndOfFile);
  preload.length = std::ssize(sample_) + 1;
  archive->IOCTL(preload);
  EXPECT_CODE(archive->TakeError(), FileError::EndOfFile);
}

TEST_F(VolumeSet, TheCallbackRedirectsVolumesAndHearsOfTheirRemoval) {
  disk_.folders.insert(u"other");
  std::vector<std::pair<Kind, std::u16string>> heard;
  auto writer = NewWriter(kSplit, Script([&](ArchiveCallback& request) {
                            heard.emplace_back(request.kind, request.directory + request.fileName);
                            if (request.kind != Kind::VolumeNeeded)
                              return;
                            EXPECT_EQ(request.mediaChange, request.volumeNumber == 1);
                            if (request.volumeNumber == 2)
                              request.SetVolumePath(u"other\\name.ext");
                          }));
  // The last 100 bytes would need a fourth volume, but without a flush they stay cached: volume 3
  // is not reported as completed and volume 4 is not asked for.
  writer->Write(RandomBytes(3 * kPayload + 100));
  ASSERT_OK(writer->GetError());
  // The redirect of volume 2 carries over: volume 3 is named after other\name.ext, not after
  // arch.ext.
  EXPECT_EQ(FileNames(), (Names{u"arch1.ext", u"other\\name.ext", u"other\\name3.ext"}));

  // Destroying the writer without a flush takes the whole set back. Removal is reported newest
  // first and only for completed volumes, so volume 3 disappears without a request.
  writer.reset();
  EXPECT_EQ(FileNames(), Names{});
  EXPECT_EQ(heard, (decltype(heard){{Kind::VolumeNeeded, u"arch1.ext"},
                                    {Kind::VolumeCompleted, u"arch1.ext"},
                                    {Kind::VolumeNeeded, u"arch2.ext"},
                                    {Kind::VolumeCompleted, u"other\\name.ext"},
                                    {Kind::VolumeNeeded, u"other\\name3.ext"},
                                    {Kind::VolumeRemoved, u"other\\name.ext"},
                                    {Kind::VolumeRemoved, u"arch1.ext"}}));
}

TEST_F(VolumeSet, AReserveStopsWritingUntilTheCallbackLiftsIt) {
  disk_.totalBytes = 20000;
  // A reserve of 10000 on a disk of 20000 leaves 10000 bytes to write, too few for the 17320 of
  // the sample. Once the callback lifts the reserve, the set fits.
  const FileSpaceParams params{.unbuffered = true, .freeSpaceReserve = 10000};
  auto writer = NewWriter(params);
  EXPECT_THROWS_CODE(WriteAndFlush(*writer, sample_), FileError::QuotaViolated);
  writer.reset();
  EXPECT_EQ(FileNames(), Names{});

  WriteAndFlush(*NewWriter(params, Script([](ArchiveCallback& request) {
                             if (request.error)
                               request.answer = Answer::FreeSpace;
                           })),
                sample_);
  EXPECT_SAME_BYTES(ReadWithOracle(kSet), sample_);
}

TEST_F(VolumeSet, AFailedFlushIsNeverFollowedByASuccessfulOne) {
  const auto writer = NewWriter({});
  writer->Write(sample_);
  disk_.faults->FailNth(1, FaultPlan::kFlush);
  // The fault hits the first flush alone, yet the second must fail as well: a footer written later
  // would vouch for bytes that may be lost. TakeError clears the first error, so NotSupported is
  // the second flush's own answer.
  for (const FileError expected : {FileError::Write, FileError::NotSupported}) {
    writer->Flush();
    EXPECT_CODE(writer->TakeError(), expected);
  }
}

TEST_F(VolumeSet, SeekingForwardLeavesAHoleUnlessBytesAreStillCached) {
  const auto writer = NewWriter({.unbuffered = true});
  EXPECT_EQ(writer->Size(), 0u);
  EXPECT_EQ(FileNames(), Names{});
  // With the 32 bytes of the header these 480 end exactly at a sector of 512, so nothing stays
  // cached and the seek may leave a hole. The resize below appends zeros, which is how the hole
  // must read.
  Bytes expected = RandomBytes(512 - 32);
  writer->Write(expected);
  EXPECT_EQ(writer->SeekRel(1024), expected.size() + 1024);
  expected.resize(expected.size() + 1024);

  writer->Write(sample_);
  // The stream is now 480 + 1024 + 17320 = 18824 bytes long, 18856 with the header. That is 424
  // past a multiple of 512, so part of a sector is still cached and the seek forward is refused,
  // as is the step back.
  for (const int64_t delta : {512, -1}) {
    writer->SeekRel(delta);
    EXPECT_CODE(writer->TakeError(), FileError::NotSupported);
  }
  WriteAndFlush(*writer, {});
  EXPECT_SAME_BYTES(ReadWithOracle(kSet), Joined(expected, sample_));
}

// A medium that pads, and that must be told a volume's size beforehand if it has a capacity.
class FussyMedium : public ExtendedFileSpace {
 public:
  FussyMedium(MemoryDir& dir, int64_t capacity) : dir_(dir), capacity_(capacity) {}

  std::unique_ptr<o_file> Create(std::u16string_view name, int64_t minSize,
                                 int64_t sizeLimit) override {
    // With a capacity, the writer must know the final size before it creates the file, so both
    // sizes have to agree. The limit then becomes the capacity of the file.
    EXPECT_TRUE(capacity_ == kNoSizeLimit || minSize == sizeLimit);
    dir_.Volume().File(name).capacity = sizeLimit;
    return dir_.OpenNoCache(name, NoCacheMode::CreateAlways, false);
  }
  bool CloseFile(std::unique_ptr<o_file>) override { return false; }
  std::unique_ptr<ri_file> OpenExisting(std::u16string_view) override { return nullptr; }
  void RemoveFile(std::u16string_view name) override { dir_.Remove(name); }
  void RenameFile(std::u16string_view from, std::u16string_view to) override {
    dir_.Rename(from, to);
  }
  void ReleaseMedia() override {}
  uint32_t GetAlignment() override { return 512; }
  uint32_t GetBufferAlignment() override { return 512; }
  bool CanPad() override { return true; }
  // One less than the sector of 512. In the padding test 5032 bytes are rounded up to 5120, a
  // multiple of 512.
  uint32_t GetPadUnit() override { return 511; }
  bool RenameBeforeClose() override { return true; }
  int64_t GetVolumeLimit(std::u16string_view, bool) override { return capacity_; }

 private:
  MemoryDir& dir_;
  int64_t capacity_;
};

TEST_F(VolumeSet, VolumesOfAKnownSizeWaitInTheSpillFile) {
  constexpr int64_t kCapacity = 40 * kKiB;
  // 100 bytes fit in one volume, which ends as arch.ext. With the header, 40960 - 40 bytes leave
  // only 8 free, too few for a footer, so this size needs more than one volume, as does three
  // times the capacity.
  for (const int64_t size : {int64_t{100}, kCapacity - 40, 3 * kCapacity}) {
    disk_.files.clear();
    const Bytes data = RandomBytes(size);
    // The last argument is the folder for the spill file, where a volume is gathered until its
    // size is known and Create can be given it.
    MultiFileArchiveWriter writer(std::make_unique<FussyMedium>(dir_, kCapacity), u"arch.ext",
                                  nullptr, false, 4096, std::make_unique<MemoryDir>());
    WriteAndFlush(writer, data);
    EXPECT_EQ(disk_.files.contains(u"arch.ext"), size == 100);
    EXPECT_SAME_BYTES(ReadWithOracle(kSet), data) << size;
  }
}

TEST_F(VolumeSet, PaddingPushesTheCachedBytesIntoTheVolume) {
  WritePaddingRequest padding;
  const auto plain = NewWriter({});
  plain->IOCTL(padding);
  EXPECT_CODE(plain->GetError(), FileError::NotSupported);

  MultiFileArchiveWriter writer(std::make_unique<FussyMedium>(dir_, kNoSizeLimit), u"arch.ext",
                                nullptr, false, 4096);
  Bytes expected = RandomBytes(5000);
  writer.Write(expected);
  writer.IOCTL(padding);
  // Header and data make 5032 bytes, and 88 more reach 5120. The size of the file shows that the
  // bytes cached until now went into the volume along with the padding.
  EXPECT_EQ(padding.inserted, 5120u - 32 - 5000);
  EXPECT_EQ(FileBytes(u"arch1.ext").size(), 5120u);
  // The padding becomes part of the stream and reads as zeros, so the data written next begins at
  // 5088.
  expected.resize(5120 - 32);
  WriteAndFlush(writer, sample_);
  EXPECT_EQ(FileNames(), Names{u"arch.ext"});
  EXPECT_SAME_BYTES(ReadWithOracle(kSet), Joined(expected, sample_));
}

}  // namespace
}  // namespace backupmedia
