// Names and directory entries.

#include "fat_volume.h"

namespace {

using Entry = fat::DirectoryEntry;

// Checks how names and entries are stored on a FAT12 volume. The fixture keeps a tree of what the
// volume should hold beside the mounted root, and each test updates both, through Add or by hand.
// Faults flushes the root before it judges the volume against that tree. Tests that alter raw
// entries use the inode id as the entry's byte position on the disk, and mount again afterwards so
// that the altered bytes are read.
struct FatDirectory : testing::Test {
  void Add(const std::string& path, size_t size = 0) {
    // The right side is evaluated first, so the seed is the number of entries before this one.
    // Files added in a row thus get different content.
    expected[path] = TreeEntry::File(RandomBytes(size, expected.size()));
    WriteVolumeFile(*root, path, expected[path].content);
  }
  void Moved(const std::string& from, const std::string& to) {
    expected[to] = expected[from];
    expected.erase(from);
  }
  Common::Error SetShortName(std::u16string_view name, std::u16string_view shortName) {
    SetShortNameRequest request;
    request.name = name;
    request.shortName = shortName;
    root->IOCTL(request);
    return root->GetError();
  }
  std::string Faults() {
    FlushVolume(*root);
    return volume.Faults(expected);
  }

  FatVolume volume{kFat12};
  // Declared after the volume, because it is mounted from it and must be destroyed before it.
  std::unique_ptr<rio_dir> root = volume.Mount();
  Tree expected;
};

TEST_F(FatDirectory, EveryNameGetsItsOwnShortName) {
  // "_~" is a marker: only the first two characters are compared for such names. A long-name entry
  // holds 13 characters, so 13 and 26 fill one and two of them exactly, and 255 is the longest
  // name allowed.
  const std::pair<std::string, const char*> kNames[] = {{"README.TXT", ""},
                                                        {"a.txt", "A.TXT"},
                                                        {"Ā.txt", "_~"},
                                                        {"Ж.txt", "_~"},
                                                        {"My Documents", "MYDOCU~1"},
                                                        {"My Docs2", "MYDOCS~1"},
                                                        {"My Documents2", "MYDOCU~2"},
                                                        {"x.y.z+1.html", "XYZ_1~1.HTM"},
                                                        {".profile", "PROFIL~1"},
                                                        {"Ärger im Büro", "ÄRGERI~1"},
                                                        {std::string(13, 'm'), "MMMMMM~1"},
                                                        {std::string(26, 'm'), "MMMMMM~2"},
                                                        {std::string(255, 'm'), "MMMMMM~3"}};
  for (const auto& [name, shortName] : kNames) {
    Add(name, 10);
    const std::string given = ShortNameOf(*root, Utf8ToUtf16(name));
    EXPECT_EQ(std::string_view(shortName) == "_~" ? given.substr(0, 2) : given, shortName);
  }
  // The first nine take the numbers ~1 to ~9. The tenth gets a name of another form, of which only
  // the beginning and the length of 8 are checked.
  for (int i = 1; i <= 10; ++i) {
    Add("same basis " + std::to_string(i));
  }
  EXPECT_EQ(ShortNameOf(*root, u"SAME BASIS 9"), "SAMEBA~9");
  const std::string tenth = ShortNameOf(*root, u"same basis 10");
  EXPECT_TRUE(tenth.starts_with("SA~") && tenth.size() == 8) << tenth;
  EXPECT_EQ(root->GetIterator(u"mydocu~2")->FileName(), u"My Documents2");
  EXPECT_EQ(Faults(), "");
}

TEST_F(FatDirectory, StoredQuirksOfNamesAreRead) {
  Add("FOO.BAR");
  Add("XQ");
  Add("Orphaned Name");
  const auto position = [&](const char16_t* name) { return root->GetIterator(name)->InodeId(); };
  const uint64_t positions[] = {position(u"FOO.BAR"), position(u"XQ"), position(u"orphan~1")};
  // The mount ends before the patches, so that it cannot write its own copy of the entries over
  // them.
  root.reset();
  volume.Patch<Entry>(positions[0], [](Entry& entry) { entry.caseFlags = Entry::kLowerCaseBase; });
  volume.Patch<Entry>(positions[1], [](Entry& entry) { entry.name[0] = fat::kEscapedE5; });
  // The long name carries a checksum of the short one. Another first letter breaks the match, so
  // the long name is ignored and the short one shows.
  volume.Patch<Entry>(positions[2], [](Entry& entry) { entry.name[0] = 'U'; });
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), {{"foo.BAR", {}}, {"σQ", {}}, {"URPHAN~1", {}}}),
            "");
}

// Another system may store names that differ only in case side by side, as Linux does. Here the
// second name is written with another first letter, which is then changed in place.
TEST_F(FatDirectory, ANameStoredExactlyAsGivenWinsOverACaseVariant) {
  const auto renameInPlace = [&](const std::string& path, char16_t first) {
    const uint64_t position = root->GetIterator(Utf8ToUtf16(path))->InodeId();
    // The entry just before the short one holds the first 13 characters of the long name. The
    // checksum covers only the short name, so it still matches after this change.
    volume.Patch<fat::LongNameEntry>(position - sizeof(Entry),
                                     [&](fat::LongNameEntry& part) { part.Character(0) = first; });
  };
  Add("ПРИВЕТ", 10);
  Add("Xривет", 20);
  root->CreateDir(u"ДОМ");
  root->CreateDir(u"Xом");
  expected["ДОМ"] = TreeEntry::Directory();
  Add("ДОМ/f", 30);
  Add("Xом/f", 40);
  FlushVolume(*root);
  renameInPlace("Xривет", u'п');
  renameInPlace("Xом", u'д');
  root = volume.Mount();
  Moved("Xривет", "привет");
  Moved("Xом/f", "дом/f");
  expected.erase("Xом");
  expected["дом"] = TreeEntry::Directory();
  for (const char* path : {"ПРИВЕТ", "привет", "ДОМ/f", "дом/f"}) {
    EXPECT_EQ(ReadVolumeFile(*root, path), expected[path].content) << path;
  }
  expected["привет"].content = RandomBytes(50);
  WriteVolumeFile(*root, "привет", expected["привет"].content);
  EXPECT_EQ(Differences(ReadTree(*root), expected), "");
}

TEST_F(FatDirectory, AFullRootRefusesNewNamesAndReusesDeletedSlots) {
  for (int i = 0; i < 224; ++i) {
    Add("F" + std::to_string(i));
  }
  EXPECT_EQ(root->GetVolumeLabel(), u"");
  root->CreateDir(u"DIR");
  EXPECT_CODE(root->GetError(), FileError::Create);
  // F20 and F21 lie side by side and F10 alone. The name of 22 characters needs two long-name
  // entries and a short one, which finds no room in a row. "two slots" then fits the pair and
  // "ONE" the single slot.
  for (const char* name : {"F10", "F20", "F21"}) {
    root->Remove(Widen(name));
    expected.erase(name);
  }
  EXPECT_THROWS_CODE(WriteVolumeFile(*root, "this needs three slots", {}), FileError::Create);
  Add("two slots");
  Add("ONE");
  EXPECT_EQ(Faults(), "");
}

TEST_F(FatDirectory, ANewEntryIsFollowedByTheEndMark) {
  Add("FIRST");
  const uint64_t position = root->GetIterator(u"FIRST")->InodeId();
  root.reset();
  // FIRST has slot 0 and the end mark slot 1, so this lies behind the end. SECOND takes slot 1,
  // and unless slot 2 then becomes the end mark, the leftover would appear as a file.
  volume.disk.Poke(position + 2 * sizeof(Entry), ToBytes("LEFTOVER   "));
  root = volume.Mount();
  Add("SECOND");
  EXPECT_EQ(Differences(ReadTree(*root), expected), "");

  // New entries that begin in the deleted slots just before the end mark and go past it.
  root->Remove(u"SECOND");
  expected.erase("SECOND");
  root.reset();
  // The 13 characters of the next name need slots 1 and 2, so now the end mark has to replace the
  // leftover in slot 3.
  volume.disk.Poke(position + 3 * sizeof(Entry), ToBytes("LEFTOVER   "));
  root = volume.Mount();
  Add("a longer name");
  EXPECT_EQ(Differences(ReadTree(*root), expected), "");
  EXPECT_EQ(Faults(), "");
}

TEST_F(FatDirectory, AnOpenFileFollowsARenameAndCannotBeMovedOrRemoved) {
  Add("name", 100);
  Add("other");
  root->CreateDir(u"dir");
  expected["dir"] = TreeEntry::Directory();
  const auto file = root->OpenIO(u"name", true);
  const auto fails = [&](FileError code) { return HasCode(root->GetError(), code); };
  EXPECT_TRUE((root->Remove(u"name"), fails(FileError::AccessDenied)));
  EXPECT_TRUE((root->Remove(u"dir"), fails(FileError::Remove)));
  EXPECT_TRUE((root->Rename(u"name", u"dir/name"), fails(FileError::Rename)));
  EXPECT_TRUE((root->Rename(u"name", u"OTHER"), fails(FileError::AlreadyExists)));
  EXPECT_TRUE((root->CreateDir(u"Other"), fails(FileError::AlreadyExists)));

  // A change of case alone is allowed while the file is open. The write through the old handle
  // must then reach the renamed entry.
  root->Rename(u"name", u"NaMe");
  Moved("name", "NaMe");
  expected["NaMe"].content = RandomBytes(2000);
  file->Write(expected["NaMe"].content);
  EXPECT_EQ(Faults(), "");
}

TEST_F(FatDirectory, TimesAndAttributesAreStoredAndSurviveARename) {
  const auto file = root->Create(u"FILE", true);
  file->Write(Bytes(1));
  SetFileTimesRequest times;
  times.modification = 1'700'000'000'000;
  // FAT keeps creation times in steps of 10 ms, so the 230 ms come back unchanged.
  times.creation = 1'600'000'001'230;
  file->IOCTL(times);
  // Only read-only, hidden, system and archive are taken over: 0x01 + 0x02 + 0x04 + 0x20 = 0x27.
  // The bits for label and directory must not get into a file's entry.
  root->SetDOSAttributes(u"FILE", 0xFF);
  root->Rename(u"FILE", u"RENAMED");
  FlushVolume(*root);

  const auto entry = volume.Mount()->GetIterator(u"RENAMED");
  EXPECT_EQ(entry->CreationTime(), times.creation);
  EXPECT_GT(entry->AccessTime(), times.modification);
  EXPECT_EQ(entry->DOSAttributes(), 0x27u);
  EXPECT_EQ(entry->SizeOnDisk(), 512u);
  const TempDir host;
  EXPECT_EQ(volume.Tool("mcopy", "-m ::/RENAMED " + Quote(host / "f") + " && stat -c %Y " +
                                     Quote(host / "f")),
            "1700000000\n");
}

TEST_F(FatDirectory, AShortNameCanBeTakenOnlyFromAnEntryWithALongOne) {
  for (const char* name : {"long name one", "long name two", "plain.txt", "BARE"}) {
    Add(name, 10);
  }
  EXPECT_CODE(SetShortName(u"plain.txt", u"OTHER.TXT"), FileError::Rename);
  EXPECT_CODE(SetShortName(u"long name one", u"far too long"), FileError::Rename);
  EXPECT_CODE(SetShortName(u"long name one", u"BARE"), FileError::AlreadyExists);
  EXPECT_CODE(SetShortName(u"long name one", u"PLAIN.TXT"), FileError::AlreadyExists);
  // This short name belongs to "long name one", which gives it up and gets LONGNA~2 instead. The
  // request is in lower case but is stored in upper case.
  EXPECT_OK(SetShortName(u"long name two", u"longna~1"));
  EXPECT_EQ(ShortNameOf(*root, u"long name two"), "LONGNA~1");
  EXPECT_EQ(ShortNameOf(*root, u"long name one"), "LONGNA~2");
  EXPECT_EQ(Faults(), "");
}

TEST_F(FatDirectory, FilesPutFirstStayUsableAsDoThoseTheyDisplace) {
  std::map<std::string, std::unique_ptr<rio_file>> files;
  for (const char* name : {"a long name", "second.SYS", "MIDDLE", "first.sys", "LAST"}) {
    Add(name);
    files[name] = root->OpenIO(Widen(name), true);
  }
  MakeFilesFirstRequest request;
  request.first = u"a long name";
  root->IOCTL(request);
  EXPECT_CODE(root->GetError(), FileError::NotFound);
  EXPECT_TRUE(root->GetError().GetText().starts_with(u"Error 0x40011\n"));
  request.first = u"FIRST.SYS";
  request.second = u"second.sys";
  root->IOCTL(request);
  // The handles were opened before the entries moved. Each file receives its own name as content,
  // so a handle that still pointed to its old place would show up in the comparison.
  for (const auto& [name, file] : files) {
    expected[name].content = ToBytes(name);
    file->Write(expected[name].content);
  }
  EXPECT_EQ(Faults(), "");
  EXPECT_EQ(volume.Tool("mdir", "-b ::/"),
            "::/first.sys\n::/second.SYS\n::/a long name\n::/MIDDLE\n::/LAST\n");
}

TEST_F(FatDirectory, AFilterHidesEntriesWhoseFirstClusterIsNotMarked) {
  Add("shown", 1);
  Add("hidden", 1);
  Add("empty");
  root->CreateDir(u"hidden directory");
  FlushVolume(*root);
  // Bit 0 stands for cluster 2, the first one of a FAT volume, so "shown" is marked and "hidden"
  // in cluster 3 is not. The directory's bit is set but lies beyond the two that count, so it is
  // hidden as well. "empty" has no cluster and stays visible.
  const uint8_t bitmap = 0b1101;
  const auto filtered = CreateFATDriver({.volume = &volume.disk,
                                         .sectorCount = volume.disk.GetSectorCount(),
                                         .filter = {&bitmap, 2}})
                            ->OpenRoot();
  expected.erase("hidden");
  EXPECT_EQ(Differences(ReadTree(*filtered), expected), "");
  EXPECT_THROWS_CODE(ReadVolumeFile(*filtered, "hidden"), FileError::NotFound);
}

}  // namespace
