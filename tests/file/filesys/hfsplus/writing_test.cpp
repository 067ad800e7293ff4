/*
 * Changes volumes through the driver and compares the result with a model kept in memory, with the
 * checking script and in places with foreign tools. Most tests mount in an inner block, because
 * the header gets its clean mark and the last data reach the image at unmounting; what is checked
 * after the block is the finished volume. The failure tests also work on copies of the disk, taken
 * either to inject errors or to see what a writer would leave behind if it stopped there. Sizes of
 * blocks, nodes and clumps are kept small so that trees grow deep and space runs out quickly.
 */
#include "common/byte_view.h"
#include "file/filesys/hfsplus/driver.h"
#include "support/filesys/random_changes.h"
#include "test_volume.h"

namespace hfsplus {
namespace {

// Read together, because a volume must show exactly one of them: in use while it is mounted for
// writing, unmounted after a clean end.
constexpr uint32_t kMountMarks = kVolumeUnmounted | kVolumeInUse;

// Writes at the file's current position, so the handle must stand at the end. The model's size
// goes into RandomBytes and makes successive pieces differ. The model grows only after the write
// has succeeded.
void AppendTo(ro_file& file, Bytes& model, size_t size) {
  const Bytes data = RandomBytes(size, model.size());
  file.Write(data);
  file.ThrowIfError();
  Append(model, data);
}

// The parameter is the option string for the formatting script.
class HfsPlusGeometries : public testing::TestWithParam<const char*> {};

TEST_P(HfsPlusGeometries, RandomChangesLeaveASoundVolumeAndCanBeUndone) {
  TestVolume volume(GetParam());
  RandomChanges changes({.maxFileSize = 64 * kKiB,
                         .maxEntries = 250,
                         .hardLinks = true,
                         .symLinks = true,
                         .renameTrees = false});
  // The second round goes on from what the first left on disk, while the model lives through both.
  // Each Mount() here is a temporary that unmounts at the end of its statement, so the tree is
  // read back by a fresh mount.
  for (int mount = 0; mount < 2; ++mount) {
    changes.Apply(*volume.Mount(), 500);
    ASSERT_EQ(Differences(ReadTree(*volume.Mount()), changes.Expected()), "");
  }
  volume.Check();
  // A second reader, which alone of the tools here notices wrong counters.
  const ToolResult sevenZip = RunTool("7zz t -thfs " + Quote(volume.image));
  EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.output << sevenZip.errors;
  changes.RemoveAll(*volume.Mount());
  auto figures = volume.Check();
  // Two records for each of the two directories, its own and its thread. The private directory,
  // which serves hard links, stays when the links are gone.
  EXPECT_EQ(figures["catalog.records"], 4) << "the root and the private data directory";
  EXPECT_EQ(figures["catalog.unused_are_zero"], 1);
}

// The odd sizes are deliberate tests of rounding: 3000 is no multiple of 512, and 33555456 is 512
// blocks of 65536 plus 1024 bytes.
INSTANTIATE_TEST_SUITE_P(All, HfsPlusGeometries,
                         testing::Values("", "--block-size 512 --node-size 1024 --clump 3000",
                                         "--block-size 65536 --size 33555456 --no-attributes",
                                         "--hfsx --node-size 8192 --block-size 1024"));

// With sectors of 1024 bytes each header fills a sector of its own, the alternate the last one.
TEST(HfsPlusWriting, ChangesOnLargerSectorsLeaveASoundVolumeWithBothHeaders) {
  TestVolume volume("--block-size 1024 --node-size 1024 --clump 4096", /*sectorSize=*/1024);
  RandomChanges changes({.maxFileSize = 16 * kKiB,
                         .maxEntries = 120,
                         .hardLinks = true,
                         .symLinks = true,
                         .renameTrees = false});
  changes.Apply(*volume.Mount(), 400);
  ASSERT_EQ(Differences(ReadTree(*volume.Mount()), changes.Expected()), "");
  EXPECT_GE(volume.Check()["catalog.depth"], 2);
  const ToolResult sevenZip = RunTool("7zz t -thfs " + Quote(volume.image));
  EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.output << sevenZip.errors;
  EXPECT_EQ(volume.Header().attributes & kMountMarks, kVolumeUnmounted);
  // The 16 bytes skipped hold signature, version, attributes, last mounting version and journal
  // block; the other 496 complete the 512-byte header and must agree.
  EXPECT_EQ(volume.disk->Peek(volume.AlternateHeaderOffset() + 16, 496),
            volume.disk->Peek(kVolumeHeaderDistance + 16, 496));
}

TEST(HfsPlusWriting, TheCatalogGrowsPastEightExtentsAndItsFirstMapAndShrinksAgain) {
  TestVolume volume("--block-size 512 --node-size 512 --size 4194304");
  // Fills space with 0xEE before the driver uses it, so that a catalog node that was not cleared
  // shows up in catalog.unused_are_zero.
  volume.disk->Poke(kMiB / 2, Bytes(3 * kMiB, 0xEE));
  Tree tree;
  {
    const auto root = volume.Mount();
    TestRandom random(1);
    while (tree.size() < 1800) {
      const std::string name =
          std::to_string(random.Below(1'000'000)) + std::string(random.Below(30), 'n');
      // The size is taken before the name is inserted, so the first file gets 10 bytes, and so
      // does each one added when the count is a multiple of 50. Their blocks are taken while the
      // catalog is growing. A repeated random name replaces its file, and the loop counts distinct
      // names only.
      tree[name] = TreeEntry::File(RandomBytes(tree.size() % 50 == 0 ? 10 : 0));
      WriteVolumeFile(*root, name, tree[name].content);
    }
  }
  auto figures = volume.Check();
  EXPECT_GE(figures["catalog.depth"], 4);
  // A fork's own record has room for eight extents, so the ninth must be in the extents file. The
  // map in a header node of 512 bytes has 256 bytes, enough for 2048 nodes; larger trees need a
  // map node.
  EXPECT_GE(figures["catalog.extents"], 9);
  EXPECT_GE(figures["catalog.map_nodes"], 1);
  EXPECT_EQ(figures["catalog.unused_are_zero"], 1);
  {
    const auto root = volume.Mount();
    EXPECT_EQ(Differences(ReadTree(*root), tree), "");
    // Removes the entry under the iterator, which must still find the next one. The comma makes
    // the macro see the error of the removal just done.
    for (const auto entry = root->GetIterator(); !entry->HasError(); entry->Next()) {
      ASSERT_OK((root->Remove(entry->FileName()), root->GetError()));
    }
  }
  // Only the root's own record and its thread are left; no private directory, as no hard link was
  // made.
  EXPECT_EQ(volume.Check()["catalog.records"], 2);
}

TEST(HfsPlusWriting, InterleavedFilesOverflowTheirExtentsAndMoveTheOverflowFile) {
  TestVolume volume("--block-size 512 --node-size 512 --clump 1024 --size 2097152");
  // Remembered to show below that the extents file was moved and not just extended.
  const uint32_t oldPlace = volume.Header().extentsFile.extents[0].startBlock;
  Tree tree = {{"a", {}}, {"b", {}}};
  {
    const auto root = volume.Mount();
    const auto a = root->Create(u"a", false);
    const auto b = root->Create(u"b", false);
    // Taking turns keeps either file from extending its last extent. With one block in each, "a"
    // needs (600 - 8) / 8 = 74 overflow records, and "b", cut to 196 blocks, needs 24. The bound
    // of 90 leaves a little room below these 98.
    for (int i = 0; i < 600; ++i) {
      AppendTo(*a, tree["a"].content, 512);
      AppendTo(*b, tree["b"].content, 512);
    }
    b->Truncate(100'001);
    tree["b"].content.resize(100'001);
  }
  EXPECT_GE(volume.Check()["extents.records"], 90);
  EXPECT_NE(volume.Header().extentsFile.extents[0].startBlock, oldPlace);
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), tree), "");

  volume.Mount()->Remove(u"a");
  volume.Mount()->Remove(u"b");
  // A depth of 0 means that the tree has lost even its root node.
  EXPECT_EQ(volume.Check()["extents.depth"], 0);
}

TEST(HfsPlusWriting, GrowingShowsZerosAndLeavesNoOldBytesInTheLastBlock) {
  TestVolume volume("--size 1048576");
  const auto root = volume.Mount();
  WriteVolumeFile(*root, "file", Bytes(100'000, 0xEE));
  FlushVolume(*root);
  const auto file = root->OpenIO(u"file", true);
  // The file shrinks into its first block, grows within the second and is then written beyond its
  // end, in the third. Bytes 10 to 8999 must read as zeros although 0xEE was stored there before.
  file->Truncate(10);
  file->Truncate(5000);
  file->Seek(9000);
  file->Write(ToBytes("x"));
  Bytes expected(10, 0xEE);
  // Goes past the file's 9001 bytes to the end of its third block, so the unused tail is compared
  // as well.
  expected.resize(3 * 4096);
  expected[9000] = 'x';
  VolumeSectorRequest location;
  // The request answers for the current position, hence the rewind. Reading all three blocks from
  // one sector counts on their being adjacent.
  file->Rewind();
  file->IOCTL(location);
  file->Flush();
  EXPECT_EQ(volume.disk->Peek(location.sector * 512, expected.size()), expected);

  // The first size needs 2^32 + 3 blocks, which cut to 32 bits would be the 3 that the file has
  // already. The second would wrap to a tiny number when rounded up to whole blocks. Both must
  // fail and leave the size alone.
  for (const uint64_t size : {(uint64_t{4096} << 32) + 9001, ~uint64_t{0}}) {
    file->Truncate(size);
    EXPECT_CODE(file->TakeError(), FileError::Write);
  }
  EXPECT_EQ(file->Size(), 9001u);
}

TEST(HfsPlusWriting, FilesOfOtherWritersAreChangedAndRemovedWithAllTheyOwn) {
  TestVolume volume(TestVolume::kWithSamples);
  {
    const auto root = volume.Mount();
    EXPECT_THROWS_CODE(WriteVolumeFile(*root, "locked", ToBytes("y")), FileError::Lock);
    root->OpenIO(u"spare", false)->Truncate(5000);
    root->OpenIO(u"spare-only", false)->Truncate(3 * 4096);
    // Keeps the file alive when "forks" is removed below, so its six attributes must still be
    // found through the link. Only the removal of the link may free them.
    root->CreateHardLink(u"link", u"forks");
    for (const auto* name : {u"forks", u"chunked", u"inline", u"bad-chunk", u"symlink"}) {
      EXPECT_OUTCOME(root, Remove(name), 0);
    }
    EXPECT_EQ(ExtendedAttributesIn(BackUp(*root, u"link")).size(), 6u);
    EXPECT_OUTCOME(root, Remove(u"link"), 0);
  }
  auto figures = volume.Check();
  EXPECT_EQ(figures["attributes.records"], 3);
  // The files removed or shortened here may leave no overflow extents behind.
  EXPECT_EQ(figures["extents.records"], 0);
}

TEST(HfsPlusWriting, RefusesWhatItMustWithTheCodesThatCallersKnow) {
  TestVolume volume("--journal");
  {
    const auto root = volume.Mount();
    WriteTree(*root, {{"dir", TreeEntry::Directory()},
                      {"dir/inner", {}},
                      {"other", TreeEntry::Directory()},
                      {"file", TreeEntry::File(ToBytes("data"))}});
    // Names match without regard to case, so this would replace the directory. The codes differ by
    // what stands in the way: a file may be replaced by Create, but blocks a directory or a
    // symbolic link with AlreadyExists.
    EXPECT_OUTCOME(root, Create(u"DIR", false), FileError::Remove);
    EXPECT_OUTCOME(root, Create(std::u16string(256, u'n'), false), FileError::NotSupported);
    EXPECT_OUTCOME(root, Create(std::u16string(255, u'n'), false), 0);
    // U+200C is skipped in comparisons, so this name equals the empty one, under which a
    // directory's thread record is kept.
    EXPECT_OUTCOME(root, Create(u"\u200C", false), FileError::Remove);
    EXPECT_OUTCOME(root, CreateDir(u"dir"), FileError::Create);
    EXPECT_OUTCOME(root, CreateDir(u"file"), FileError::AlreadyExists);
    EXPECT_OUTCOME(root, CreateSymLink(u"file", u"target"), FileError::AlreadyExists);
    EXPECT_OUTCOME(root, CreateHardLink(u"dir", u"file"), FileError::Remove);
    EXPECT_OUTCOME(root, CreateHardLink(u"link", u"dir"), FileError::Create);
    // Remove is refused for a directory even when it is empty.
    EXPECT_OUTCOME(root, Remove(u"other"), FileError::Remove);
    EXPECT_OUTCOME(root, Rename(u"dir", u"other/dir"), FileError::Rename);
    EXPECT_OUTCOME(root, Rename(u"file", u"Other"), FileError::AlreadyExists);
    // The new name matches the entry itself, which must not count as a clash; only the stored
    // spelling changes.
    EXPECT_OUTCOME(root, Rename(u"dir", u"Dir"), 0);
    EXPECT_EQ(Stat(*root, u"dir")->FileName(), u"Dir");

    // The journal's files are protected under any case, against removal, renaming, linking and
    // writing.
    EXPECT_OUTCOME(root, Remove(u".JOURNAL"), FileError::Remove);
    EXPECT_OUTCOME(root, Rename(u".Journal_Info_Block", u"x"), FileError::Rename);
    EXPECT_OUTCOME(root, CreateHardLink(u"x", u".journal"), FileError::Create);
    EXPECT_THROWS_CODE(WriteVolumeFile(*root, ".journal", {}), FileError::ReadOnly);

    // The handle must live to the end of the block. While it is open the file can't be removed or
    // moved to another directory, but a new name in the same directory is allowed.
    const auto open = root->OpenI(u"file", true);
    EXPECT_OUTCOME(root, Remove(u"file"), FileError::Remove);
    EXPECT_OUTCOME(root, Rename(u"file", u"other/file"), FileError::Rename);
    EXPECT_OUTCOME(root, Rename(u"file", u"renamed"), 0);
    // "Dir", its "inner", "other", "renamed" and the name of 255 letters. The journal's files are
    // not listed.
    EXPECT_EQ(ReadTree(*root).size(), 5u);
  }
  volume.Check();
}

TEST(HfsPlusWriting, HardLinksShareOneFileAlsoWhileItIsOpen) {
  TestVolume volume;
  {
    const auto root = volume.Mount();
    auto first = root->Create(u"first", /*share=*/false);
    first->Write(ToBytes("before "));
    // Linking happens between two writes of an open file: the handle must go on writing to the
    // file that both names now share.
    EXPECT_OUTCOME(root, CreateHardLink(u"second", u"first"), 0);
    first->Write(ToBytes("and after"));
    EXPECT_EQ(ReadVolumeFile(*root, "second"), ToBytes("before and after"));
    EXPECT_OUTCOME(root, OpenIO(u"first", true), FileError::Open);
    EXPECT_OUTCOME(root, Remove(u"first"), FileError::Remove);
    first.reset();

    EXPECT_OUTCOME(root, CreateHardLink(u"third", u"second"), 0);
    // Both names belong to one file, so this succeeds and changes nothing. "third" still exists
    // for the next line, and the count below is 3.
    EXPECT_OUTCOME(root, Rename(u"third", u"first"), 0);
    EXPECT_OUTCOME(root, Rename(u"third", u"Third"), 0);
    EXPECT_EQ(Stat(*root, u"third")->FileName(), u"Third");

    // Each property is set through one name and read through another. The mode set last wins: 0640
    // is 0x1a0, and with the bit for a regular file 0x81a0. The final field comes back as the link
    // count 3 and not as the 0x63 that was passed in.
    const Bytes security = FromHex("00000007 00000008 00 00 01ff 00000063");
    SetRawSecurityRequest request;
    request.name = u"second";
    request.security = security;
    EXPECT_OUTCOME(root, IOCTL(request), 0);
    root->SetUnixPermissions(u"third", 0640);
    SetEntryTimesRequest times;
    times.name = u"third";
    times.modification = 1500;
    root->IOCTL(times);
    const auto entry = Stat(*root, u"first");
    GetRawSecurityRequest stored;
    entry->IOCTL(stored);
    EXPECT_EQ(stored.security, FromHex("00000007 00000008 00 00 81a0 00000003"));
    // Times are stored in whole seconds, so 1500 ms becomes 1000.
    EXPECT_EQ(entry->ModificationTime(), 1000u);
    EXPECT_EQ(entry->HardLinkCount(), 3u);
    EXPECT_OUTCOME(root, Remove(u"second"), 0);
    // The iterator was made before the removal and must still answer the new count.
    EXPECT_EQ(entry->HardLinkCount(), 2u);
  }
  volume.Check();
  const std::string image = " -f hfs " + Quote(volume.image);
  // A foreign reader must follow the link too. fls lists the entries with their ids, sed picks the
  // id of "first", and icat prints that file.
  EXPECT_EQ(
      RunChecked("icat" + image + " $(fls" + image + " | sed -n 's/.* \\(.*\\):.first/\\1/p')"),
      "before and after");
}

TEST(HfsPlusWriting, IdsAreReusedOnlyWhereTheVolumeAllowsIt) {
  TestVolume volume("--size 1048576");
  WriteTree(*volume.Mount(), {{"a", {}}, {"b", {}}});
  // No further id can be handed out from here, so creating fails until the attribute set below
  // permits old ones.
  volume.ChangeHeader(kVolumeHeaderDistance, [](VolumeHeader& h) { h.nextCatalogID = UINT32_MAX; });
  EXPECT_THROWS_CODE(WriteVolumeFile(*volume.Mount(), "c", {}), FileError::DiskFull);
  volume.ChangeHeader(kVolumeHeaderDistance, [](VolumeHeader& h) { h.attributes |= 0x1000; });
  WriteVolumeFile(*volume.Mount(), "c", {});
  // User files start at id 16, so "a" and "b" hold 16 and 17, and 18 is the lowest one free.
  EXPECT_EQ(Stat(*volume.Mount(), u"c")->InodeId(), 18u);
  volume.Check();
}

TEST(HfsPlusFailures, AFullVolumeLosesNothingAndEveryFreeBlockCanBeUsed) {
  TestVolume volume("--block-size 512 --node-size 1024 --clump 8192 --size 524288");
  Tree tree;
  {
    const auto root = volume.Mount();
    // The model is changed only after the write, which may throw. A file whose creation failed is
    // therefore expected to be absent.
    const auto add = [&](const std::string& name, size_t size) {
      WriteVolumeFile(*root, name, RandomBytes(size));
      tree[name] = TreeEntry::File(RandomBytes(size));
    };
    for (int i = 0; i < 40; ++i) {
      add("file" + std::to_string(i), 512 * (1 + i % 5));
    }
    add("rest", 0);
    add("big", root->GetDriveSize().free);
    // Files of 1 to 5 blocks leave scattered holes, which "rest" has to fill to the last byte.
    for (int i = 0; i < 40; i += 2) {
      root->Remove(Utf8ToUtf16("file" + std::to_string(i)));
      tree.erase("file" + std::to_string(i));
    }
    EXPECT_THROWS_CODE(add("rest", root->GetDriveSize().free + 1), FileError::Write);
    add("rest", root->GetDriveSize().free);
    EXPECT_OUTCOME(root, CreateSymLink(u"symlink", u"target"), FileError::Write);
    // Empty files take no blocks of their own, so this goes on until the catalog has no room for
    // another record and can't grow.
    EXPECT_THROWS_CODE(for (int i = 0;; ++i) add("empty" + std::to_string(i), 0),
                       FileError::DiskFull);

    // 250 units take 500 bytes in a key, more than the full catalog can take in. The old name must
    // survive the failed renaming.
    const std::u16string longName(250, u'n');
    EXPECT_OUTCOME(root, Rename(u"file1", longName), FileError::DiskFull);
    EXPECT_OUTCOME(root, CreateHardLink(longName, u"file3"), FileError::DiskFull);
    EXPECT_EQ(Differences(ReadTree(*root), tree), "");
  }
  volume.Check();
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), tree), "");
  // The model is handed over just to have its entries removed; no random change is made.
  RandomChanges({}, tree).RemoveAll(*volume.Mount());
  EXPECT_EQ(volume.Check()["catalog.records"], 2);
}

TEST(HfsPlusFailures, BlocksThatAreFreeAlreadyAreNotFreedAgain) {
  TestVolume volume("--size 1048576");
  WriteVolumeFile(*volume.Mount(), "file", Bytes(100'000, 1));
  const VolumeHeader header = volume.Header();
  const uint64_t bitmap = header.allocationFile.extents[0].startBlock * 4096;
  // Clears one byte, thus eight blocks, in the bitmap. It covers blocks between nextAllocation -
  // 16 and nextAllocation - 2, which belong to the 25 blocks of the file if that ends at
  // nextAllocation.
  volume.disk->Poke(bitmap + (header.nextAllocation - 9) / 8, Bytes(1));
  {
    const auto root = volume.Mount();
    EXPECT_OUTCOME(root, Remove(u"file"), FileError::Corrupted);
    EXPECT_THROWS_CODE(WriteVolumeFile(*root, "file", {}), FileError::Corrupted);
  }
  // Neither refused change may touch the count of free blocks or the file's contents.
  EXPECT_EQ(volume.Header().freeBlocks, header.freeBlocks);
  EXPECT_EQ(ReadVolumeFile(*volume.Mount(), "file"), Bytes(100'000, 1));
}

TEST(HfsPlusFailures, AFlushedVolumeHoldsItsOpenFilesAndIsCleanOnlyAfterUnmounting) {
  TestVolume volume("--block-size 512 --size 1048576");
  {
    const auto root = volume.Mount();
    const auto file = root->Create(u"open", false);
    Bytes content;
    AppendTo(*file, content, 70'001);
    file->Flush();
    volume.Check();
    EXPECT_EQ(volume.Header().attributes & kMountMarks, kVolumeInUse);
    // The copy is the disk as it would be if the writer stopped now, with the file still open.
    const auto copy = volume.disk->Clone();
    EXPECT_EQ(ReadVolumeFile(*MountVolume(CreateHFSPlusDriver, *copy), "open"), content);
    // From here on only the requests of unmounting are recorded.
    volume.disk->ClearRequests();
  }
  const VolumeHeader header = volume.Header();
  EXPECT_EQ(header.attributes & kMountMarks, kVolumeUnmounted);
  EXPECT_EQ(AsText(AsBytes(header.lastMountedVersion)), "QUOR");
  // Sector 2 is byte 1024, the main header. It has to be written last, so that the clean mark
  // never gets ahead of the data it vouches for.
  EXPECT_EQ(volume.disk->Requests().back().firstSector, 2u);
  EXPECT_EQ(volume.disk->Peek(volume.AlternateHeaderOffset() + 16, 496),
            volume.disk->Peek(kVolumeHeaderDistance + 16, 496));

  volume.disk->readOnly = true;
  EXPECT_THROWS_CODE(WriteVolumeFile(*volume.Mount(), "new", {}), FileError::ReadOnly);
}

TEST(HfsPlusFailures, AFailedWriteIsReportedAndNeverHiddenBehindACleanMark) {
  TestVolume volume("--block-size 1024 --node-size 1024 --clump 2048 --size 262144");
  const Tree before = {{"kept", TreeEntry::File(RandomBytes(5000))}, {"removed", {}}};
  WriteTree(*volume.Mount(), before);
  for (const bool forever : {false, true}) {
    // Lets each write in turn fail, the first, then the second and so on, each time on a fresh
    // copy. The round ends when n exceeds the number of writes and nothing trips.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::to_string(n) + (forever ? " and on" : " only"));
      const auto disk = volume.disk->Clone();
      // Set before mounting, so the writes of mounting are counted too.
      disk->FailNth(n, Fdisk::IoOperation::Write, forever);
      auto root = MountVolume(CreateHFSPlusDriver, *disk);
      const Common::Error error = ErrorThrownBy([&] {
        WriteVolumeFile(*root, "new", RandomBytes(3000));
        root->CreateHardLink(u"link", u"kept");
        root->ThrowIfError();
        root->Remove(u"removed");
        root->ThrowIfError();
        FlushVolume(*root);
      });
      if (!disk->Tripped()) {
        EXPECT_OK(error);
        break;
      }
      // Only the write-back at a file's close has nobody to report to; the flush repeats it.
      EXPECT_TRUE(error || !forever);
      // Taken before unmounting: this is what the driver claims to hold, and a clean mark later
      // obliges the disk to hold the same.
      const Tree inMemory = ReadTree(*root);
      EXPECT_EQ(inMemory.at("kept"), before.at("kept"));
      root.reset();

      // The attributes lie 4 bytes into the header, in big-endian order. After a single failure a
      // later write must repair things and end clean; after lasting failure the mark may be
      // missing, but if it is there the contents must match.
      const uint32_t marks = ByteView(disk->Peek(1024 + 4, 4)).Read<be32>() & kMountMarks;
      EXPECT_TRUE(forever || marks == kVolumeUnmounted);
      if (marks == kVolumeUnmounted) {
        EXPECT_EQ(Differences(ReadTree(*MountVolume(CreateHFSPlusDriver, *disk)), inMemory), "");
      }
    }
  }
}

// Empty ones, all over the catalog.
void AddManyFiles(rio_dir& root, int count) {
  // 7919 shares no factor with 1000, so up to 1000 files get different names in scattered order:
  // 0, 919, 838, 757.
  for (int i = 0; i < count; ++i) {
    WriteVolumeFile(root, std::to_string(i * 7919 % 1000), {});
  }
}

TEST(HfsPlusFailures, AWriterThatDiesBetweenFlushesLeavesASoundVolume) {
  for (const std::string clump : {"4096", "262144"}) {
    TestVolume volume("--block-size 1024 --node-size 1024 --size 2097152 --clump " + clump);
    WriteVolumeFile(*volume.Mount(), "kept", RandomBytes(5000));
    const auto root = volume.Mount();
    AddManyFiles(*root, 400);
    // Nothing was flushed and the root is still mounted, so these records reached the image by the
    // driver's own writing. What is there must already pass the check.
    EXPECT_GT(volume.Check()["catalog.records"], 100);
    const auto copy = volume.disk->Clone();
    EXPECT_EQ(ReadVolumeFile(*MountVolume(CreateHFSPlusDriver, *copy), "kept"), RandomBytes(5000));
  }
}

TEST(HfsPlusFailures, ASectorThatCannotBeWrittenHoldsNoMetadataBack) {
  for (const bool inFile : {true, false}) {
    TestVolume volume("--block-size 1024 --node-size 1024 --clump 4096 --size 262144");
    WriteVolumeFile(*volume.Mount(), "kept", RandomBytes(5000));
    {
      const auto root = volume.Mount();
      AddManyFiles(*root, 30);
      const auto file = root->OpenIO(u"kept", false);
      VolumeSectorRequest location;
      file->IOCTL(location);
      // Either the first sector of the file's data or that of the alternate header. Only writes
      // that begin exactly there fail.
      const uint64_t bad = inFile ? location.sector : volume.AlternateHeaderOffset() / 512;
      volume.disk->onRequest = [bad](const TestDisk::Request& request) {
        const bool fails =
            request.operation == Fdisk::IoOperation::Write && request.firstSector == bad;
        return fails ? MakeError(FileError::Write) : Common::Error();
      };
      file->Write(ToBytes("x"));
      EXPECT_OUTCOME(root, CreateDir(u"last"), 0);
    }
    // The failed sector denies the volume its clean mark, yet the metadata must be sound and
    // complete: "kept", 30 files and "last" make 32 entries.
    EXPECT_EQ(volume.Header().attributes & kMountMarks, kVolumeInUse);
    volume.Check();
    EXPECT_EQ(ReadTree(*volume.Mount()).size(), 32u);
  }
}

TEST(HfsPlusWriting, TheDiskIsGivenOnlyAlignedMemory) {
  // Checks the address of each buffer the driver hands over, then lets the request through.
  struct RawDisk : TestDisk {
    using TestDisk::TestDisk;
    Common::Error IoOp(Fdisk::IoOperation operation, uint64_t sector, void* buffer,
                       uint32_t count) override {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 512, 0u);
      return TestDisk::IoOp(operation, sector, buffer, count);
    }
  };
  const TestVolume volume("--size 2097152");
  // A separate disk with the contents of the formatted image. It is declared before the root,
  // which uses it until unmounting.
  RawDisk disk(volume.disk->Content());
  const Bytes data = RandomBytes(kMiB + 20'000);
  const auto root = MountVolume(CreateHFSPlusDriver, disk);
  const auto file = root->Create(u"file", true);
  // Writing one byte first makes the second span start one byte further in memory and in the file.
  // At least one of the two addresses is not a multiple of 512, so the caller's memory can't
  // simply be passed on.
  file->Write(ConstByteSpan(data).first(1));
  file->Write(ConstByteSpan(data).subspan(1));
  file->Flush();
  EXPECT_EQ(ReadVolumeFile(*root, "file"), data);
}

}  // namespace
}  // namespace hfsplus
