// Names, hashed indexes and the attributes of entries.

#include "file/filesys/extfs/ext_volume.h"
#include "file/filesys/extfs/extfs_hash.h"

namespace {

// The target of 100 bytes is too long for the inode, so the link starts out with a block of its
// own. The directory has three links: its entry, its own dot entry and the parent entry of sub.
const Tree kSmallTree = {{"dir", TreeEntry::Directory()},
                         {"dir/sub", TreeEntry::Directory()},
                         {"f", TreeEntry::File(Bytes(3000, 1))},
                         {"link", TreeEntry::SymLink(std::string(100, 'l'))}};

TEST(ExtHash, AgreesWithDebugfs) {
  const extfs::HashSeed seed = {0x01010101, 0x02020202, 0x03030303, 0x04040404};
  std::string commands;
  std::vector<uint32_t> hashes;
  for (const int version : {1, 2, 4, 5}) {
    for (const size_t length : {2, 3, 15, 16, 17, 32, 33, 64, 255}) {
      // The accented letter takes two bytes in UTF-8, hence length - 2. Both have the high bit
      // set, which is where hashes over signed and unsigned characters part. The lengths lie
      // around 16 and 32, the chunk sizes of the TEA and half-MD4 hashes.
      const std::string name = "\u00E9" + std::string(length - 2, 'n');
      const bool seeded = length % 2 != 0;
      // The UUID spells the same 16 bytes as the four seed words. Since the bytes within a word
      // are equal, byte order plays no part.
      commands += "dx_hash -h " + std::to_string(version) +
                  (seeded ? " -s 01010101-0202-0202-0303-030304040404 " : " ") + name + "\n";
      hashes.push_back(extfs::GetDirEntryHash(name, static_cast<extfs::HashVersion>(version),
                                              seeded ? seed : extfs::HashSeed{}));
    }
  }
  std::string output = ExtVolume(kExt2, {}, kMiB).Debugfs(commands);
  for (const uint32_t hash : hashes) {
    // Cuts up to the next answer but leaves its 0x, which stoul accepts in base 16. The answers
    // are matched by position, so commands and hashes must be filled in the same order.
    output.erase(0, output.find(" is 0x") + 4);
    EXPECT_EQ(hash, std::stoul(output, nullptr, 16));
  }
}

TEST(ExtDirectories, AHashedIndexFindsEveryNameUntilAnInsertionDropsIt) {
  Tree tree = {{"d", TreeEntry::Directory()}, {"d/sub", TreeEntry::Directory()}};
  // Names of 203 to 205 bytes need records of 212 or 216 bytes, so four fit into a block of 1 KiB
  // and 600 files fill at least 150 blocks. The root of an index has room for 124 entries, (1024 -
  // 32) / 8, so a second level is needed.
  for (int index = 0; index < 600; ++index) {
    tree["d/\u00E9" + std::string(200, 'n') + std::to_string(index)] = TreeEntry::File({});
  }
  for (const char* setting : {"ssv flags 1", "ssv flags 2", "ssv def_hash_version tea"}) {
    SCOPED_TRACE(setting);
    ExtVolume volume(kExt4, tree);
    volume.Debugfs(setting);
    // The index must be rebuilt after the setting changes, or its hashes would still be those of
    // the old kind.
    volume.Repair();
    EXPECT_HAS(volume.Debugfs("htree /d"), "Indirect levels: 1");
    volume.Disk().ClearRequests();
    volume.Root().OpenI(u"d/absent", true);
    EXPECT_CODE(volume.Root().GetError(), FileError::NotFound);
    // The count includes mounting, because Debugfs unmounted the volume. It stays far below the
    // number of leaf blocks, so the lookup must have gone through the index.
    EXPECT_LT(volume.Disk().Requests().size(), 15u);
    EXPECT_EQ(Differences(volume.ReadWithDriver(), tree), "");

    volume.Root().Rename(u"d", u"lost+found/d");
    volume.Root().ThrowIfError();
    volume.Root().Rename(u"lost+found/d/sub", u"lost+found/d/renamed");
    volume.Root().ThrowIfError();
    EXPECT_EQ(volume.Complaints(), "");
  }
}

TEST(ExtDirectories, AnIndexThatIsOfNoUseFallsBackToAScan) {
  Tree tree = {{"d", TreeEntry::Directory()}};
  for (int index = 0; index < 30; ++index) {
    tree["d/" + std::string(100, 'n') + std::to_string(index)] = TreeEntry::File({});
  }
  // The legacy hash, a short info length, too many levels, a wrong limit.
  for (const char* damage : {"28 -p 0", "29 -p 0", "30 -p 2", "32 -p 9"}) {
    ExtVolume volume(kExt4, tree, 4 * kMiB);
    volume.Repair();
    // In block 0 of the directory the two dot entries take bytes 0 to 23 and four reserved bytes
    // follow. The hash version is therefore at 28, the info length at 29, the number of levels at
    // 30 and the limit at 32.
    volume.Debugfs("zap_block -f /d -l 1 -o " + std::string(damage) + " 0");
    EXPECT_EQ(Differences(volume.ReadWithDriver(), tree), "") << damage;
  }
}

TEST(ExtDirectories, WholeBlockRecordsOfSixtyFourKiBAreWritten) {
  ExtVolume volume(kExt4 + ",^has_journal -b 65536 -N 512", {}, 4 * kMiB);
  Tree tree;
  // Names of 255 bytes need records of 264. The entries for dot, dot-dot and lost+found take 12 +
  // 12 + 20 bytes, and 248 records bring that to 65516 of 65536. The 249th file opens a new block,
  // where its record spans all 65536 bytes, one more than a 16-bit length can express.
  for (int index = 0; index < 249; ++index) {
    tree[std::to_string(100 + index) + std::string(252, 'n')] = TreeEntry::File({});
  }
  WriteTree(volume.Root(), tree);
  EXPECT_EQ(volume.Complaints(), "");
  EXPECT_EQ(Differences(volume.ReadWithDriver(), tree), "");
}

TEST(ExtDirectories, ANameThatIsNotUtf8OpensThroughItsIdentifier) {
  ExtVolume volume(kExt4);
  volume.PutHostFile("content", ToBytes("abc"));
  // With lost+found gone, the file is the sole entry, so the iterator below starts on it.
  volume.Debugfs("write content a\xFF\nrmdir lost+found");
  const auto identifier = volume.Root().GetIterator()->GetIdentifier();
  const auto file = volume.Root().OpenIO(identifier.get(), true);
  ASSERT_OK(volume.Root().GetError());
  EXPECT_EQ(ReadAt(*file, 0, 3), ToBytes("abc"));
}

TEST(ExtDirectories, RefusedOperationsSayWhyAndChangeNothing) {
  for (const std::string& options : {kExt4, kExt2 + " -O ^filetype"}) {
    ExtVolume volume(options, kSmallTree);
    rio_dir& root = volume.Root();
    // Keeping f open is what makes its removal fail with AccessDenied. It must be closed before
    // the tools run, since they unmount the volume.
    auto open = volume.Open(u"f");
    const std::pair<FileError, std::function<void()>> kCases[] = {
        {FileError::NotFound, [&] { root.OpenI(u"absent", true); }},
        {FileError::Open, [&] { root.OpenI(u"dir", true); }},
        {FileError::Open, [&] { root.OpenI(u"f/below", true); }},
        {FileError::Open, [&] { root.Rename(u"absent", u"new"); }},
        {FileError::Create, [&] { root.Create(u"f", true); }},
        {FileError::Create, [&] { root.Create(u"link", true); }},
        {FileError::Create, [&] { root.CreateDir(std::u16string(256, u'n')); }},
        {FileError::Create, [&] { root.CreateHardLink(u"new", u"dir"); }},
        {FileError::Create, [&] { root.CreateSymLink(u"new", std::u16string(1024, u't')); }},
        {FileError::AlreadyExists, [&] { root.CreateDir(u"f"); }},
        {FileError::AlreadyExists, [&] { root.CreateSymLink(u"f", u"t"); }},
        {FileError::AlreadyExists, [&] { root.Rename(u"link", u"f"); }},
        {FileError::AccessDenied, [&] { root.Remove(u"f"); }},
        {FileError::Remove, [&] { root.Remove(u"lost+found"); }},
        {FileError::Remove, [&] { root.RemoveDir(u"dir"); }},
        {FileError::NotSupported,
         [&] { root.CreateDeviceNode(u"new", EntryKind::Junction, 0, 1, 1); }},
    };
    for (const auto& refused : kCases) {
      refused.second();
      EXPECT_CODE(root.GetError(), refused.first) << &refused - kCases;
    }
    open.reset();
    EXPECT_EQ(volume.Complaints(), "");
    EXPECT_EQ(Differences(volume.ReadWithDebugfs(), kSmallTree), "");
  }
}

TEST(ExtDirectories, LinkCountsStopAtTheLimitOrGoUncounted) {
  ExtVolume ext2(kExt2, kSmallTree);
  ext2.Debugfs("sif /dir links_count 32000");
  ext2.Root().CreateDir(u"dir/new");
  EXPECT_CODE(ext2.Root().GetError(), FileError::Create);
  // Puts the true count back, as e2fsck would object to the forced one.
  ext2.Debugfs("sif /dir links_count 3");
  EXPECT_EQ(ext2.Complaints(), "");

  ExtVolume ext4(kExt4 + ",^dir_nlink", kSmallTree);
  // The new directory would bring the count to 65000, where ext4 stops counting. The driver has to
  // turn on dir_nlink itself, and dir must remain removable although its count no longer tells how
  // many subdirectories it has.
  ext4.Debugfs("sif /dir links_count 64999");
  ext4.Root().CreateDir(u"dir/new");
  EXPECT_EQ(ext4.Entry(u"dir")->HardLinkCount(), 65535u);
  EXPECT_HAS(ext4.Debugfs("features"), "dir_nlink");
  for (const auto* path : {u"dir/new", u"dir/sub", u"dir"}) {
    ext4.Root().RemoveDir(path);
  }
  EXPECT_EQ(ext4.Complaints(), "");
}

TEST(ExtEntries, ALinkTargetMovesBetweenBlockAndInode) {
  ExtVolume volume(kExt4, kSmallTree);
  Tree expected = kSmallTree;
  // The inode has 60 bytes for a target and its terminator, so 59 characters fit and 60 need a
  // block. With the terminator, 1023 characters fill a block of 1 KiB exactly.
  for (const size_t length : {59, 60, 1023}) {
    expected["link"] = TreeEntry::SymLink(std::string(length, 't'));
    volume.Root().CreateSymLink(u"link", std::u16string(length, u't'));
    EXPECT_EQ(volume.Entry(u"link")->SizeOnDisk(), length < 60 ? 0 : kKiB);
  }
  EXPECT_EQ(volume.Complaints(), "");
  EXPECT_EQ(Differences(volume.ReadWithDebugfs(), expected), "");
}

TEST(ExtEntries, AttributesAgreeWithDebugfsInBothDirections) {
  ExtVolume volume(kExt4, kSmallTree);
  volume.Root().SetUnixOwner(u"f", 70000, 80000);
  volume.Root().SetUnixPermissions(u"f", 04751);
  volume.Root().CreateDeviceNode(u"wide", EntryKind::CharacterDevice, 0600, 300, 70000);
  volume.Root().CreateDeviceNode(u"pipe", EntryKind::Fifo, 0600, 0, 0);
  SetEntryTimesRequest times;
  times.name = u"f";
  // Times are milliseconds since 1970. 2208988800 seconds exceed a signed 32-bit field, so the
  // extra word stores epoch bit 1 beside the nanoseconds: 500000000 * 4 + 1 = 0x77359401. The
  // creation time of -1500 becomes -2 seconds plus 500 ms.
  times.modification = 2'208'988'800'500;  // 2040.
  times.creation = static_cast<uint64_t>(-1500);
  times.access = 1000;
  {
    const auto file = volume.Open(u"f");
    // The write comes first and the file is still open when the times are set, so closing it must
    // not replace them.
    WriteAt(*file, 0, Bytes(1));
    volume.Root().IOCTL(times);
  }
  EXPECT_EQ(volume.Complaints(), "");
  const std::string status = volume.Debugfs("stat f\nstat wide");
  for (const char* part : {"User: 70000   Group: 80000", "Mode:  04751", "number: 300:70000",
                           "mtime: 0x83aa7e80:77359401 -- Sun Jan  1 00:00:00 2040",
                           "crtime: 0xfffffffe:77359400", "atime: 0x00000001:00000000"}) {
    EXPECT_HAS(status, part);
  }

  const auto entry = volume.Entry(u"f");
  EXPECT_EQ(std::tuple(entry->OwnerID(), entry->GroupID(), entry->UnixPermissions()),
            std::tuple(70000u, 80000u, 04751u));
  EXPECT_EQ(std::tuple(entry->ModificationTime(), entry->CreationTime(), entry->AccessTime()),
            std::tuple(times.modification, times.creation, times.access));
  const auto device = volume.Entry(u"wide");
  EXPECT_EQ(std::tuple(device->FileType(), device->DeviceMajor(), device->DeviceMinor()),
            std::tuple(EntryKind::CharacterDevice, 300u, 70000u));
}

}  // namespace
