/*
 * Drives the directory and file objects of two fake drivers, one with POSIX and one with Windows
 * naming rules, over one volume that logs the low-level calls it gets. Views fills the volume and
 * opens both roots; its tests act through a root, then look at the error kept on the object used,
 * at the volume's log, or at what can still be opened. Streams adds backup and restore by acting
 * as sink, source and callback itself, so results land in its own fields. TakeCalls empties the
 * log, so where a test calls it decides which calls the next check sees.
 */
#include <thread>

#include "fake_driver.h"
#include "support/expect.h"
#include "support/memory_file.h"

namespace {

using Calls = FakeVolume::Calls;

struct Views : testing::Test {
  Views() {
    // A trailing slash adds a directory, and parents come into being with their children. The root
    // ends up with a, ab, x and empty, and nodes are numbered in order of creation: root 0, a 1,
    // a/b 2, up to empty 7.
    for (const auto* path : {u"a/b/file", u"a/other", u"ab/", u"x", u"empty/"}) {
      volume.Add(path);
    }
  }
  // The opened file is dropped at once, so asking leaves nothing open that could disturb a later
  // rename or removal.
  bool Exists(std::u16string_view path) { return posix->OpenI(path, true) != nullptr; }
  static std::string PathOf(const std::unique_ptr<rio_dir>& dir) {
    return dir ? Utf16ToUtf8(*dir->GetPath()) : "none";
  }

  // Must stay above the two roots: members are built in this order and destroyed in reverse, and
  // both drivers work on this volume.
  FakeVolume volume;
  std::unique_ptr<rio_dir> posix = MakeRef<FakePosixDriver>(volume)->OpenRoot();
  std::unique_ptr<rio_dir> windows = MakeRef<FakeWindowsDriver>(volume)->OpenRoot();
};

TEST_F(Views, ResolveNamesWithoutLookingAtTheVolume) {
  EXPECT_EQ(PathOf(posix->OpenDir(u"x")->OpenDir(u"a//b/./d/")), "/x/a/b/d/");
  // An absolute name drops the x/y it starts from, and ".." above the root stays at the root.
  EXPECT_EQ(PathOf(posix->OpenDir(u"x/y")->OpenDir(u"/z/../..")), "/");
  EXPECT_EQ(PathOf(posix->OpenDir(u"")), "none");
  // Windows names take both separators, ".." removes the component before it, and the trailing dot
  // and space of the last component fall away.
  EXPECT_EQ(PathOf(windows->OpenDir(u"No/such\\..\\Dir. ")), "C:\\No\\Dir\\");
  EXPECT_EQ(PathOf(windows->OpenDir(u"..")), "C:\\");
  EXPECT_EQ(PathOf(windows->OpenDir(u"D:\\a")), "none");
  std::u16string_view path = u"a/b\\c/d";
  // The path is advanced past the directories to its last component, so the caller is left with
  // the name to open. A backslash is an ordinary character here.
  EXPECT_EQ(PathOf(posix->OpenDirByPath(path)), "/a/b\\c/");
  EXPECT_EQ(path, u"d");
  EXPECT_EQ(volume.liveDirectories, 0);

  // A directory that does not exist can still be opened as an object; the failure shows when its
  // entries are asked for.
  const auto missing = windows->OpenDir(u"missing");
  EXPECT_FALSE(missing->GetIterator());
  EXPECT_CODE(missing->GetError(), FileError::NotFound);
  // The missing directory even serves as a starting point, because ".." is taken off its path as
  // text. The later success also clears the NotFound kept on it.
  EXPECT_TRUE(missing->OpenI(u"..\\A/B\\file", true));
  EXPECT_OK(missing->GetError());
}

TEST_F(Views, RefuseANameThatMeansNoEntryOfThisVolume) {
  const auto check = [](rio_dir& root, std::u16string_view name, bool onOtherDrive) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const auto expect = [&](FileError code) { EXPECT_CODE(root.GetError(), code); };
    root.RemoveDir(name);
    expect(FileError::Remove);
    root.Rename(name, u"y");
    expect(FileError::Rename);
    root.Rename(u"x", name);
    expect(FileError::Rename);
    root.CreateHardLink(u"y", name);
    expect(FileError::Create);
    root.CreateSymLink(name, u"target");
    expect(FileError::Create);
    root.OpenI(name, true);
    expect(FileError::Open);
    root.Remove(name);
    // Remove and Create report Open for a name on another drive, unlike the calls above, which
    // report their own code in both cases.
    expect(onOtherDrive ? FileError::Open : FileError::Remove);
    root.Create(name, true);
    expect(onOtherDrive ? FileError::Open : FileError::Create);
  };
  check(*windows, u"D:\\empty", true);
  for (const auto* name : {u"\\", u"..", u"a\\..", u"a?", u""}) {
    check(*windows, name, false);
  }
  // The explicit length of 2 keeps the null character in the name; built from the pointer alone,
  // the view would end after x and name an existing file.
  for (const std::u16string_view name : {{u"/"}, {u".."}, {u""}, std::u16string_view(u"x\0", 2)}) {
    check(*posix, name, false);
  }
  // The root still has its four entries a, ab, x and empty, so no refused call added or took one
  // there.
  EXPECT_EQ(volume.nodes[0].children.size(), 4u);
}

TEST_F(Views, CompareDirectoriesAtComponentBoundaries) {
  // The result tells where inner lies as seen from outer, so Inside means that the argument is
  // below the receiver.
  const auto compare = [](rio_dir& root, const char16_t* outer, const char16_t* inner) {
    return root.OpenDir(outer)->CompareDir(root.OpenDir(inner).get());
  };
  for (rio_dir* root : {posix.get(), windows.get()}) {
    EXPECT_EQ(compare(*root, u"a", u"a"), DirRelation::Same);
    EXPECT_EQ(compare(*root, u"a", u"a/b"), DirRelation::Inside);
    EXPECT_EQ(compare(*root, u"/", u"a"), DirRelation::Inside);
    // The text "a" is a prefix of "ab", but the match does not end at a separator.
    EXPECT_EQ(compare(*root, u"a", u"ab"), DirRelation::Outside);
    EXPECT_EQ(root->CompareDir(nullptr), DirRelation::Outside);
  }
  EXPECT_EQ(compare(*windows, u"a", u"A"), DirRelation::Same);
  EXPECT_EQ(compare(*posix, u"a", u"A"), DirRelation::Outside);
  EXPECT_EQ(posix->CompareDir(windows.get()), DirRelation::Outside);
  // A second driver over the same volume is a stranger too: equal paths do not suffice.
  EXPECT_EQ(posix->CompareDir(MakeRef<FakePosixDriver>(volume)->OpenRoot().get()),
            DirRelation::Outside);
}

TEST_F(Views, IteratorsStandOnTheirEntryAndEndWithEndOfFile) {
  EXPECT_EQ(windows->GetSelfIterator()->FileName(), u"C:");
  EXPECT_EQ(posix->GetSelfIterator()->InodeId(), 77u);
  EXPECT_EQ(windows->OpenDir(u"a\\b")->GetSelfIterator()->FileName(), u"b");
  EXPECT_EQ(windows->GetIterator(u"x.")->FileName(), u"x");
  // The name given to an iterator must be a single entry, not a path and not "..".
  EXPECT_FALSE(windows->GetIterator(u"a\\b") || posix->GetIterator(u".."));
  // An empty directory still gives an iterator, which is at its end from the start; a null one
  // would crash this line.
  EXPECT_CODE(posix->OpenDir(u"empty")->GetIterator()->GetError(), FileError::EndOfFile);

  const auto entry = posix->GetIterator(u"x");
  PhysicalLocationRequest location;
  // The request holds a plain pointer, so the iterator has to outlive its uses below.
  location.entry = entry.get();
  posix->IOCTL(location);
  EXPECT_EQ(location.sector, 1000 + entry->InodeId());
  EXPECT_TRUE(posix->OpenI(entry.get(), true));
  // An entry is opened only by the driver it came from, and the root's own entry is a directory,
  // which has no data to open.
  EXPECT_FALSE(windows->OpenI(entry.get(), true) ||
               windows->OpenI(windows->GetSelfIterator().get(), true));
  EXPECT_CODE(windows->GetError(), FileError::Open);

  // Past its entry the iterator has an empty name, and a request that refers to it fails with
  // EndOfFile instead of using the old location.
  entry->Next();
  EXPECT_EQ(entry->FileName(), u"");
  posix->IOCTL(location);
  EXPECT_CODE(posix->GetError(), FileError::EndOfFile);
}

TEST_F(Views, AnswerTheirOwnRequestsAndPassOnTheRest) {
  const auto a = posix->OpenDir(u"a");
  SetEntryTimesRequest times;
  times.name = u"other";
  // Three different values make a mix-up visible: the log shows them as 123 in the order
  // modification, creation, access.
  times.modification = 1;
  times.creation = 2;
  times.access = 3;
  a->IOCTL(times);
  EXPECT_EQ(volume.TakeCalls().back(), "SetTime 123 other");
  windows->IOCTL(times);
  EXPECT_CODE(windows->GetError(), FileError::NotSupported);

  FileSystemNameRequest type;
  a->IOCTL(type);
  EXPECT_EQ(type.name, u"Fake");
  // The label comes from the root alone. The subdirectory adds an empty string and keeps
  // NotSupported as its error.
  EXPECT_EQ(posix->GetVolumeLabel() + a->GetVolumeLabel(), u"label");
  EXPECT_CODE(a->GetError(), FileError::NotSupported);

  NoCacheDirRequest unbuffered;
  a->IOCTL(unbuffered);
  EXPECT_FALSE(unbuffered.dir->OpenNoCache(u"new", NoCacheMode::OpenExisting, true));
  // The error is kept on the directory that handed out the unbuffered view, not on the view.
  EXPECT_CODE(a->GetError(), FileError::NotFound);
  // Neither result is kept, so each file closes at the end of its statement. The first call
  // creates and flushes; the second finds the file, truncates it and flushes.
  unbuffered.dir->OpenNoCache(u"new", NoCacheMode::OpenAlways, true);
  unbuffered.dir->OpenNoCache(u"new", NoCacheMode::CreateAlways, true);
  EXPECT_EQ(volume.TakeCalls(), (Calls{"Flush", "Truncate", "Flush"}));
  a->CreateDir(u"missing/new");
  EXPECT_CODE(a->GetError(), FileError::Create);
}

TEST_F(Views, CachesResolveEachComponentOnceAndKeepFewDirectories) {
  windows->OpenDir(u"A")->GetIterator();
  // Held to the end of the test, so that dropping cached directories can be shown not to disturb
  // an iterator in use.
  const auto pinning = windows->OpenDir(u"a/B")->GetIterator();
  windows->OpenDir(u"A/b")->GetIterator();
  // Each spelling is resolved once: names that differ only in case may be different entries.
  EXPECT_EQ(volume.TakeCalls(),
            (Calls{"FindSubdir A", "FindSubdir a", "FindSubdir B", "FindSubdir b"}));

  // Each pass resolves a new directory. The volume may hold at most 8 alive, the pinned one
  // included, however many were visited.
  for (uint64_t i = 0; i < 255; ++i) {
    const std::u16string path = FormatDecimal(i) + u"/";
    volume.Add(path);
    windows->OpenDir(path)->GetIterator();
    ASSERT_LE(volume.liveDirectories, 8);
  }
  EXPECT_EQ(pinning->FileName(), u"file");
  volume.TakeCalls();
  // The lookup happens again, since the many names in between pushed the cached result for a out.
  windows->OpenDir(u"a")->GetIterator();
  EXPECT_EQ(volume.TakeCalls(), Calls{"FindSubdir a"});
}

TEST_F(Views, RenameMovesFilesAndDirectoriesButNotIntoThemselves) {
  posix->Rename(u"x", u"a/b/x");
  EXPECT_TRUE(Exists(u"a/b/x"));
  // The target lies below the source, so the move would cut the directory off from the root.
  posix->Rename(u"a", u"a/b/a");
  EXPECT_CODE(posix->GetError(), FileError::Rename);
  posix->Rename(u"a/b", u"ab/c");
  EXPECT_TRUE(Exists(u"ab/c/x"));
  // The old path was resolved by the check before the move, so this also fails if a stale cached
  // path survives the rename.
  EXPECT_FALSE(Exists(u"a/b/x"));
}

TEST_F(Views, RemoveDirTakesOnlyAnEmptyUnusedDirectoryAndForgetsItsPath) {
  auto listing = posix->OpenDir(u"a/b")->GetIterator();
  posix->RemoveDir(u"a");
  EXPECT_CODE(posix->GetError(), FileError::Remove);
  posix->Remove(u"a/b/file");
  // The directory is empty by now, but the listing still uses it; only after the reset below can
  // it go.
  posix->RemoveDir(u"a/b");
  EXPECT_CODE(posix->GetError(), FileError::Remove);
  listing.reset();
  posix->RemoveDir(u"a/b");
  EXPECT_OK(posix->GetError());
  // The path was resolved earlier. If it were still remembered, the file would be created in a
  // directory that is gone.
  EXPECT_FALSE(posix->Create(u"a/b/new", true));
}

TEST_F(Views, SharingAdmitsReadersTogetherAndAWriterOnlyWhenAllShare) {
  const auto open = [&](bool write, bool share) -> std::unique_ptr<ri_file> {
    return write ? posix->OpenIO(u"x", share) : posix->OpenI(u"x", share);
  };
  // Bit 1 makes the first opener a writer and bit 2 lets it share; bits 4 and 8 do the same for
  // the second. With 11 one writes, one reads and both share, so both get in; with 3 the second
  // does not share and is refused.
  for (int bits = 0; bits < 16; ++bits) {
    const auto first = open(bits & 1, bits & 2);
    const bool onlyReaders = (bits & 5) == 0;
    const bool allShare = (bits & 10) == 10;
    EXPECT_EQ(open(bits & 4, bits & 8) != nullptr, onlyReaders || allShare) << bits;
  }
  auto reader = open(false, true);
  auto writer = open(true, true);
  volume.TakeCalls();
  // This second writer closes at once while the first is still open, so nothing is flushed. The
  // flush comes with the last writer, even though a reader stays.
  open(true, true);
  EXPECT_EQ(volume.TakeCalls(), Calls{});
  writer.reset();
  EXPECT_EQ(volume.TakeCalls(), Calls{"Flush"});

  SetFileTimesRequest times;
  reader->IOCTL(times);
  EXPECT_CODE(reader->GetError(), FileError::ReadOnly);
}

TEST_F(Views, AFileOutlivesItsViewAndStoresEveryErrorButAFullDisk) {
  // The exchange destroys the root view at the end of this statement, leaving the file on its own.
  const auto file = std::exchange(posix, nullptr)->OpenIO(u"x", false);
  uint64_t done = 0;
  volume.onWrite = [] { throw MakeError(FileError::DiskFull); };
  // Half of the ten bytes count as written and move the position to 5. The full disk is visible
  // only in that count, not as an error.
  file->Write(Bytes(10), done);
  EXPECT_EQ(done, 5u);
  EXPECT_OK(file->GetError());
  EXPECT_EQ(file->SeekRel(1), 6u);

  volume.onWrite = [] { throw std::bad_alloc(); };
  file->Write(Bytes(), done);
  EXPECT_CODE(file->GetError(), FileError::OutOfMemory);
  // Once an error is stored the file no longer moves, so the position remains 6, while the size
  // can still be asked for.
  EXPECT_EQ(file->Seek(50), 6u);
  EXPECT_EQ(file->Size(), 100u);
}

struct Streams : Views, file_backup_sink, file_restore_source, file_backup_callback {
  struct Output final : file_backup_stream {
    explicit Output(Streams& test) : test(test) {}
    void Write(std::unique_ptr<raw_data> block) override {
      // The block is recorded before the failure is raised, and a default error raises nothing.
      test.received += AsText(block->Data());
      Fail(test.streamFailure);
    }
    Streams& test;
  };

  std::unique_ptr<file_backup_stream> GetStream(BackupStreamKind kind) override {
    // The marker goes in when a stream is opened, so the text shows which blocks shared one.
    received += "<" + std::to_string(static_cast<int>(kind)) + ">";
    return std::make_unique<Output>(*this);
  }
  std::unique_ptr<ri_file> NextStream(BackupStreamKind& kind) override {
    if (inputs.empty()) {
      // With a default error the input simply ends; a test sets endOfInput to end it with a code.
      SetError(endOfInput);
      return nullptr;
    }
    const FakeVolume::Block input = inputs.front();
    inputs.pop_front();
    kind = static_cast<BackupStreamKind>(input.kind);
    return std::make_unique<MemoryFile>(ToBytes(input.data));
  }
  void Progress(uint64_t bytes) override { total = bytes; }
  bool IsCancelled() override {
    // Another thread can work in the driver meanwhile, but not on the entry.
    std::thread([&] {
      // The join comes before the result is used, so the two threads do not race on the flag.
      fileWasWritable = posix->OpenDir(u"/")->OpenIO(u"x", true) != nullptr;
    }).join();
    return total >= cancelAt;
  }
  BackupErrorAnswer HandleError(const Common::Error&, std::u16string_view) override { return {}; }

  Common::Error BackUp(rio_dir& directory, const char16_t* name) {
    // The identifier must live until IOCTL returns, since the request points to it. Without a name
    // the request stands for the directory itself.
    const the_identifier entry(name != nullptr ? name : u"");
    BackupRequest request;
    request.parameters = {this, this};
    request.entry = name != nullptr ? &entry : nullptr;
    directory.IOCTL(request);
    return directory.GetError();
  }
  Common::Error Restore(std::optional<std::u16string_view> name,
                        std::deque<FakeVolume::Block> streams) {
    inputs = std::move(streams);
    RestoreRequest request;
    request.parameters.source = this;
    request.name = name;
    posix->IOCTL(request);
    return posix->GetError();
  }

  std::string received;
  std::deque<FakeVolume::Block> inputs;
  Common::Error streamFailure;
  Common::Error endOfInput;
  uint64_t total = 0;
  uint64_t cancelAt = UINT64_MAX;
  // Starts as true, so a backup that never asks about cancelling fails the check instead of
  // passing it.
  bool fileWasWritable = true;
};

TEST_F(Streams, BackupAsksTheObjectThatStandsForTheEntry) {
  volume.Add(u"link", EntryKind::FileSymLink);
  const auto chosen = [&](rio_dir& directory, const char16_t* name) {
    EXPECT_OK(BackUp(directory, name));
    return volume.TakeCalls().back();
  };
  // A file and a directory are asked themselves. A link is asked of the directory that holds it,
  // by name, and the numbers are node numbers.
  EXPECT_EQ(chosen(*posix, u"x"), "Backup file");
  EXPECT_EQ(chosen(*posix, u"a"), "Backup directory 1");
  EXPECT_EQ(chosen(*posix, u"link"), "Backup directory 0 link");
  EXPECT_EQ(chosen(*windows, nullptr), "Backup directory 0");
  EXPECT_EQ(chosen(*windows->OpenDir(u"a\\b"), nullptr), "Backup directory 2");
  EXPECT_EQ(received, "");
  volume.canBackUp = false;
  EXPECT_CODE(BackUp(*posix, u"x"), FileError::NotSupported);
}

TEST_F(Streams, BackupOpensAStreamForEachKindAndStopsWhenTold) {
  // Neighbouring blocks of one kind share a stream, also across an empty block, and the total is 2
  // + 3 + 0 + 3 = 8.
  volume.backupBlocks = {{1, "at"}, {2, "one"}, {2, ""}, {2, "two"}};
  EXPECT_OK(BackUp(*posix, u"x"));
  EXPECT_EQ(std::exchange(received, ""), "<1>at<2>onetwo");
  EXPECT_EQ(std::exchange(total, 0), 8u);
  EXPECT_FALSE(fileWasWritable);

  // After "at" the total is 2 and the backup goes on; after "one" it is 5, which reaches the
  // limit, so "two" is not delivered.
  cancelAt = 3;
  EXPECT_CODE(BackUp(*posix, u"x"), FileError::Canceled);
  EXPECT_EQ(std::exchange(received, ""), "<1>at<2>one");
  cancelAt = UINT64_MAX;
  streamFailure = MakeError(FileError::DiskFull);
  EXPECT_CODE(BackUp(*posix, u"x"), FileError::DiskFull);
  // Opening without sharing succeeds only if the failed backups let go of the file.
  EXPECT_TRUE(posix->OpenIO(u"x", false));
}

TEST_F(Streams, RestoreCreatesWhatTheFirstStreamDescribes) {
  // The length is given because the text holds null characters.
  const std::string directoryBit("\x10\0\0\0", 4);
  EXPECT_OK(Restore(u"dir", {{1, directoryBit}, {5, ""}}));
  EXPECT_EQ(volume.TakeCalls(), (Calls{"FindSubdir dir", "Restore directory 8", "Process 1:4",
                                       "Process 5:0", "Finish"}));
  endOfInput = MakeError(FileError::EndOfFile);
  // The same four bytes lead a stream of kind 2 here and do not make a directory. The 262148 bytes
  // arrive as one piece of 256 KiB and one of 4 bytes.
  EXPECT_OK(Restore(u"file", {{2, directoryBit + std::string(256 * kKiB, 'd')}}));
  EXPECT_EQ(volume.TakeCalls(),
            (Calls{"Restore file", "Process 2:262144", "Process 2:4", "Finish", "Flush"}));

  EXPECT_CODE(Restore(u"bad", {}), FileError::Corrupted);
  // One byte is too short for the four of an attribute value, and the entry must not be created
  // before that is known.
  EXPECT_CODE(Restore(u"bad", {{1, "\x10"}}), FileError::Corrupted);
  EXPECT_FALSE(Exists(u"bad"));
  EXPECT_CODE(Restore(u"a/bad", {{2, ""}}), FileError::NotFound);
  EXPECT_CODE(Restore(std::nullopt, {{2, ""}}), FileError::NotFound);
  // Unlike EndOfFile above, another error from the source is not taken as the end of the input and
  // reaches the caller.
  endOfInput = MakeError(FileError::Read);
  EXPECT_CODE(Restore(u"cut", {{2, "data"}}), FileError::Read);
}

}  // namespace
