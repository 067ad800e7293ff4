/*
 * Checks how the driver reads volumes that other tools made or that were changed byte by byte.
 * Sample volumes are mounted and their listings, contents, dates, sector locations and backup
 * streams are compared with the samples, with fixed bytes or with what other readers extract. The
 * mounting tests instead take a copy of a good image, put it back before each case, change a few
 * bytes and expect one error code from a fresh mount. Several tests also count the writes that
 * reach the disk, since reading must cause none.
 */
#include "common/byte_view.h"
#include "file/filesys/hfsplus/driver.h"
#include "file/filesys/probe/probe.h"
#include "test_volume.h"

namespace hfsplus {
namespace {

// The first date of the samples, in milliseconds.
constexpr uint64_t kSampleDate = 1'000'000'000'000;

// The "Apple_HFS" entry of a hybrid image's partition map, as (first sector, sector count).
std::pair<uint64_t, uint64_t> FindHfsPartition(const TestDisk& disk) {
  // The search starts at the second sector and ends only on a match, so the image must have such
  // an entry. Its step of 512 bytes relies on the -apm-block-size 512 given to xorriso below.
  for (uint64_t offset = 512;; offset += 512) {
    const Bytes entry = disk.Peek(offset, 64);
    if (AsText(entry).substr(48).starts_with("Apple_HFS")) {
      return {ByteView(entry).Read<be32>(8), ByteView(entry).Read<be32>(12)};
    }
  }
}

TEST(HfsPlusReading, AVolumeMadeByXorrisoReadsLikeItsSourceAndRefusesChanges) {
  Tree tree = {{"many", TreeEntry::Directory()},
               {"empty", TreeEntry::Directory()},
               {"a:b", TreeEntry::File(ToBytes("colon"))},
               {"re\u0301sume\u0301", TreeEntry::File(RandomBytes(300'001))},
               {"link", TreeEntry::SymLink("many/../a:b")}};
  for (int i = 0; i < 600; ++i) {
    // 7919 shares no factor with 1000, so the 600 numbers all differ and come unsorted. For i = 3
    // the name is 757BBB, as 23757 % 1000 = 757; the longest names have 202 characters.
    const std::string name = std::to_string(i * 7919 % 1000) + std::string(i % 200, "aB"[i % 2]);
    tree["many/" + name] = TreeEntry::File(RandomBytes(i, i));
  }
  const TempDir folder;
  WriteHostTree(folder / "tree", tree);
  RunChecked(
      "cd " + Quote(folder.Path()) +
      " && LC_ALL=C.UTF-8 xorriso -as mkisofs -hfsplus -apm-block-size 512 -V Label -o image tree");
  TestDisk disk(folder / "image");
  const auto [first, count] = FindHfsPartition(disk);
  {
    const auto root = MountFileSystem(MountHandlers[0], disk, first, count);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetVolumeLabel(), u"Label");
    EXPECT_EQ(Differences(ReadTree(*root), tree), "");
    // The case differs from the stored names and the path leaves the folder again, yet it must
    // reach a:b.
    EXPECT_EQ(ReadVolumeFile(*root, "MANY/../A:B"), ToBytes("colon"));
    EXPECT_OUTCOME(root, Create(u"new", false), FileError::ReadOnly);
    EXPECT_OUTCOME(root, Remove(u"link"), FileError::ReadOnly);
    EXPECT_OUTCOME(root, SetUnixOwner(u"link", 1, 1), FileError::ReadOnly);
  }
  // Counted after the root is gone, so that a write made on closing the volume would show as well.
  EXPECT_EQ(disk.CountRequests(Fdisk::IoOperation::Write), 0u);
}

TEST(HfsPlusReading, EntriesAnswerFromTheirRecordsAndNothingIsWritten) {
  TestVolume volume(TestVolume::kWithSamples, /*sectorSize=*/1024);
  auto root = volume.Mount();
  const auto forks = Stat(*root, u"FORKS");
  EXPECT_EQ(forks->FileName(), u"forks");
  // More than the data fork counts: its 81,913 bytes take 20 blocks, and 30 further blocks are
  // added.
  EXPECT_EQ(forks->SizeOnDisk(), (20 + 30) * 4096u);
  EXPECT_EQ(forks->CreationTime(), kSampleDate);
  EXPECT_EQ(forks->ModificationTime(), kSampleDate + 1000);
  EXPECT_EQ(forks->StatusChangeTime(), kSampleDate + 2000);
  EXPECT_EQ(forks->AccessTime(), kSampleDate + 3000);
  EXPECT_EQ(std::tuple(forks->OwnerID(), forks->GroupID(), forks->UnixPermissions()),
            std::tuple(501u, 20u, 0100644u));
  const auto device = Stat(*root, u"device");
  EXPECT_EQ(std::tuple(device->FileType(), device->DeviceMajor(), device->DeviceMinor()),
            std::tuple(EntryKind::CharacterDevice, 8u, 1u));
  EXPECT_EQ(Stat(*root, u"no-mode-folder")->FileType(), EntryKind::Directory);
  EXPECT_EQ(root->GetDriveSize().free, volume.Header().freeBlocks * 4096u);

  const Bytes content = volume.Sample("forks");
  EXPECT_EQ(ReadVolumeFile(*root, "forks"), content);
  const auto file = root->OpenI(u"forks", true);
  VolumeSectorRequest location;
  // From 1024 bytes into block 9, 3072 bytes are left in that block, which are the 3 sectors of
  // 1024 bytes expected. The sector answered counts from the start of the disk, as the Peek below
  // uses it.
  file->Seek(9 * 4096 + 1024);
  file->IOCTL(location);
  EXPECT_EQ(location.sectorCount, 3u);
  EXPECT_TRUE(EqualBytes(volume.disk->Peek(location.sector * 1024, 3072),
                         ByteView(content).Sub(9 * 4096 + 1024, 3072)));
  AllocationMapRequest map;
  // The range starts 100 bytes into block 18, which leaves 3996 bytes of it, and asks for more
  // than the file has. The map must stop at the end of the file, 4089 bytes into block 19, and
  // keep the two pieces apart.
  map.offset = 18 * 4096 + 100;
  map.length = kMiB;
  file->IOCTL(map);
  EXPECT_EQ(map.map, (AllocationMap{{18 * 4096 + 100, 3996}, {19 * 4096, 4089}}));

  // Flushing first forces out any change still held in memory, so the count covers it.
  FlushVolume(*root);
  EXPECT_EQ(volume.CountWrites(), 0u);
}

TEST(HfsPlusReading, CompressedFilesReadAsIcatReadsThemAndCannotBeChanged) {
  TestVolume volume(TestVolume::kWithSamples);
  const auto root = volume.Mount();
  for (const std::string name : {"inline", "inline-stored", "chunked"}) {
    SCOPED_TRACE(name);
    const auto entry = Stat(*root, Utf8ToUtf16(name));
    const Bytes expected = ToBytes(
        RunChecked("icat -f hfs " + Quote(volume.image) + " " + std::to_string(entry->InodeId())));
    ASSERT_EQ(expected, volume.Sample(name));
    // 7-Zip shows the root folder (named "Test" by the formatter) as the top folder. It exits
    // with 2 for this volume, as it flags the file of another compression method as unsupported.
    const ToolResult sevenZip =
        RunTool("7zz e -thfs -so " + Quote(volume.image) + " " + Quote("Test/" + name));
    EXPECT_TRUE(sevenZip.exitCode == 0 || sevenZip.exitCode == 2) << sevenZip.errors;
    EXPECT_EQ(ToBytes(sevenZip.output), expected);
    EXPECT_EQ(entry->Size(), expected.size());
    EXPECT_EQ(ReadVolumeFile(*root, name), expected);
    const Streams streams = BackUp(*root, Utf8ToUtf16(name));
    EXPECT_EQ(streams[1], std::pair(4, expected));
    EXPECT_EQ(ExtendedAttributesIn(streams).size(), 1u);
    EXPECT_THROWS_CODE(WriteVolumeFile(*root, name, ToBytes("x")), FileError::ReadOnly);
  }
  const auto file = root->OpenI(u"chunked", true);
  Bytes acrossChunks(10);
  // Chunks hold 65536 bytes, so this read takes 6 bytes from the first chunk and 4 from the
  // second.
  file->Seek(65530);
  file->Read(acrossChunks);
  EXPECT_TRUE(EqualBytes(acrossChunks, ByteView(volume.Sample("chunked")).Sub(65530, 10)));

  // Reading and writing fail with different codes here, but a backup must still succeed and end
  // its attributes with the one that describes the compression.
  for (const std::string name : {"other-method", "inline-too-long"}) {
    EXPECT_THROWS_CODE(ReadVolumeFile(*root, name), FileError::NotSupported);
    EXPECT_THROWS_CODE(WriteVolumeFile(*root, name, ToBytes("x")), FileError::ReadOnly);
    EXPECT_EQ(ExtendedAttributesIn(BackUp(*root, Utf8ToUtf16(name))).back().first,
              "com.apple.decmpfs");
  }
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "bad-chunk"), FileError::Corrupted);
  EXPECT_EQ(ReadVolumeFile(*root, "flag-only"), Bytes());
}

TEST(HfsPlusReading, BackupStreamsCarryEveryForkAndAttribute) {
  TestVolume volume(TestVolume::kWithSamples);
  const auto root = volume.Mount();
  Streams streams = BackUp(*root, u"forks");
  Bytes finderInfo = ToBytes("TEXTtest");
  finderInfo.resize(32);
  // Attribute names, unlike file names, are told apart by case, so Small and small both appear. An
  // attribute without content is listed too.
  EXPECT_EQ(ExtendedAttributesIn(streams),
            (Attributes{{"com.apple.FinderInfo", finderInfo},
                        {"com.apple.ResourceFork", volume.Sample("forks.resource")},
                        {"Small", ToBytes("upper")},
                        {"a/b:c", {}},
                        {"large", volume.Sample("forks.large")},
                        {"small", ToBytes("lower")}}));
  // Numbers are little-endian: f5010000 is owner 501, a4810000 is mode 0100644, and stream 5 holds
  // the modification time before the creation time. The last stream is compared with itself, so
  // only its place and number count here; the attributes are compared above.
  EXPECT_EQ(streams, (Streams{{1, FromHex("00000000")},
                              {4, volume.Sample("forks")},
                              {6, FromHex("14000000 00000000 f5010000 14000000 a4810000")},
                              {5, FromHex("e813a5d4e8000000 0010a5d4e8000000")},
                              {7, streams.back().second}}));
  streams.erase(streams.begin() + 1);
  EXPECT_EQ(BackUp(*root, u"forks", BackupFlag::kNoData), streams);

  EXPECT_EQ(BackUp(*root, u"spare")[1], std::pair(4, volume.Sample("spare")));
  EXPECT_EQ(BackUp(*root, u"no-mode-folder")[0], std::pair(1, FromHex("10000000")));
  // The first field is the length: 20 bytes, plus 8 for a device's two numbers, or plus 10 for the
  // link target abc, which is a byte count of 6, three UTF-16 units and a closing zero.
  const std::pair<std::u16string, std::string> posixAttributes[] = {
      {u"spare-only", "14000000 00000000 f5010000 14000000 a4810000"},
      {u"no-mode-folder", "14000000 80000000 f5010000 14000000 00000000"},
      {u"symlink", "1e000000 05000000 f5010000 14000000 eda10000 0600 6100 6200 6300 0000"},
      {u"device", "1c000000 01000000 f5010000 14000000 80210000 08000000 01000000"},
  };
  for (const auto& [name, hex] : posixAttributes) {
    EXPECT_EQ(BackUp(*root, name)[1], std::pair(6, FromHex(hex))) << Utf16ToUtf8(name);
  }
  // A file has its data stream at index 1, so the attributes come at index 2, not 1 as for the
  // entries above.
  EXPECT_EQ(BackUp(*root, u"no-mode")[2].second[4], 0);

  root->CreateHardLink(u"linked", u"symlink");
  // Once it is hard linked, the symbolic link gives its target as the data stream, and stream 6
  // shrinks from 30 to 20 bytes while keeping its type 5.
  streams = BackUp(*root, u"linked");
  EXPECT_EQ(streams[1], std::pair(4, ToBytes("abc")));
  EXPECT_EQ(streams[2], std::pair(6, FromHex("14000000 05000000 f5010000 14000000 eda10000")));
}

TEST(HfsPlusMounting, EitherHeaderCanRefuseTheVolumeOrMakeItReadOnly) {
  // An outcome of 0 means that the write succeeds. By these cases that takes attribute 0x0100
  // without 0x0080 or 0x8000, while 0x0800 beside it does no harm.
  const struct {
    void (*change)(VolumeHeader&);
    Common::ErrorCode outcome;
  } cases[] = {
      {[](VolumeHeader& h) { h.attributes = 0x0900; }, 0},
      {[](VolumeHeader& h) { h.attributes = 0x0800; }, FileError::ReadOnly},
      {[](VolumeHeader& h) { h.attributes = 0x0180; }, FileError::ReadOnly},
      {[](VolumeHeader& h) { h.attributes = 0x8100; }, FileError::ReadOnly},
      {[](VolumeHeader& h) { h.version = 5; }, FileError::Corrupted},
      {[](VolumeHeader& h) { h.blockSize = 3072; }, FileError::Corrupted},
      {[](VolumeHeader& h) { h.totalBlocks += 1; }, FileError::Corrupted},
      {[](VolumeHeader& h) { h.catalogFile = {}; }, FileError::Corrupted},
      {[](VolumeHeader& h) { h.extentsFile.extents[0].startBlock = 0; }, FileError::Corrupted},
  };
  TestVolume volume("--size 1048576");
  const Bytes original = volume.disk->Content();
  for (const uint64_t offset : {uint64_t{kVolumeHeaderDistance}, volume.AlternateHeaderOffset()}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(std::to_string(offset) + ", case " + std::to_string(&test - cases));
      volume.disk->Poke(0, original);
      volume.ChangeHeader(offset, test.change);
      // Mounting and writing share one expression because some cases fail on mounting and others
      // only on the write.
      EXPECT_THROWS_CODE(WriteVolumeFile(*volume.Mount(), "file", {}), test.outcome);
    }
  }

  TestDisk largeSectors(original, 4096);
  EXPECT_THROWS_CODE(HFSPlusDriver({&largeSectors, 0, 256}), FileError::Read);
  TestDisk disk(original);
  // The 32 bytes give 256 bits, one for each 4096-byte block of the 1 MiB volume. A driver given
  // such a bitmap must refuse changes.
  const Bytes bitmap(32);
  const auto filtered = CreateHFSPlusDriver({&disk, 0, 2048, 0, {}, {bitmap.data(), 256}});
  EXPECT_THROWS_CODE(WriteVolumeFile(*filtered->OpenRoot(), "file", {}), FileError::ReadOnly);
}

TEST(HfsPlusMounting, ADamagedCatalogIsReportedAsCorrupted) {
  TestVolume volume("--size 1048576");
  WriteTree(*volume.Mount(), {{"a", TreeEntry::File(Bytes(5))}, {"b", TreeEntry::File(Bytes(5))}});
  const Bytes original = volume.disk->Content();
  const uint64_t catalog = volume.Header().catalogFile.extents[0].startBlock * 4096;
  const uint64_t leaf = catalog + 4096;
  const auto recordAt = [&](int index) {
    // A node lists its record offsets backwards from its end: record 0 at 4094, record 2 at 4090.
    // Record 0 is the root folder and record 2 is the file a.
    return leaf + ByteView(original).Read<be16>(leaf + 4094 - 2 * index);
  };
  // Offsets add up the parts of a record. The root's key takes 16 bytes (length 2, parent 4, name
  // length 2, four letters of Test), and the key of a takes 10. The root holds two entries, so
  // valences of 1 and 3 are both wrong, and block 0x100 is the first one past the 256 of the
  // volume.
  const std::tuple<const char*, uint64_t, const char*> cases[] = {
      {"more nodes than the file holds", catalog + 14 + 22, "ffffffff"},
      {"a leaf in the chain of map nodes", catalog, "00000001"},
      {"an index node that is its own child", catalog + 2 * 4096 + 14 + 16, "00000002"},
      {"a record offset outside the node", leaf + 4090, "1000"},
      {"a key longer than its record", recordAt(2), "0200"},
      {"a name longer than its key", recordAt(2) + 6, "0002"},
      {"a valence that is too low", recordAt(0) + 16 + 4, "00000001"},
      {"a valence that is too high", recordAt(0) + 16 + 4, "00000003"},
      {"an extent outside the volume", recordAt(2) + 10 + 104, "00000100"},
      {"a size beyond the extents", recordAt(2) + 10 + 88, "0000000000002000"},
  };
  for (const auto& [damage, offset, hex] : cases) {
    volume.disk->Poke(0, original);
    volume.disk->Poke(offset, FromHex(hex));
    // Each case mounts anew, so that nothing read before the damage can hide it.
    EXPECT_THROWS_CODE(ReadTree(*volume.Mount()), FileError::Corrupted) << damage;
  }
}

}  // namespace
}  // namespace hfsplus
