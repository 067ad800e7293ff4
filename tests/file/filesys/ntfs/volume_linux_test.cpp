// Reading what independent tools wrote, and writing what they must accept.
#include <algorithm>
#include <functional>
#include <map>

#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "formats/ntfs/file_record.h"
#include "support/filesys/random_changes.h"
#include "support/host.h"
#include "test_volume.h"

namespace ntfs {
namespace {

std::string Inspect(const TestVolume& volume, const std::string& options) {
  return RunChecked("ntfsinfo " + options + " " + Quote(volume.image.Path()));
}

bool Mentions(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

Tree ToTree(const NtfsTree& source) {
  Tree tree;
  for (const auto& [path, entry] : source.Entries()) {
    // The source paths start with a slash and those of a Tree do not: "/sparse" becomes "sparse".
    tree[path.substr(1)] = entry.kind == NtfsTree::Kind::Directory ? TreeEntry::Directory()
                           : entry.kind == NtfsTree::Kind::SymbolicLink
                               ? TreeEntry::SymLink(entry.target)
                               : TreeEntry::File(entry.content);
  }
  return tree;
}

class NtfsGeometries : public testing::TestWithParam<NtfsGeometry> {};

INSTANTIATE_TEST_SUITE_P(Each, NtfsGeometries,
                         testing::Values(NtfsGeometry{512, 4096}, NtfsGeometry{512, 512},
                                         NtfsGeometry{512, 65536, 96 * kMiB},
                                         NtfsGeometry{4096, 4096},
                                         NtfsGeometry{4096, 65536, 96 * kMiB}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, hence
                           // "512x4096".
                           return std::to_string(info.param.sectorSize) + "x" +
                                  std::to_string(info.param.clusterSize);
                         });

TEST_P(NtfsGeometries, ReadsWhatWimlibWroteAndThenRemovesIt) {
  TestVolume volume(GetParam());
  NtfsTree source;
  source.AddSample(/*manyFiles=*/300);
  volume.image.Apply(source);
  const Tree tree = ToTree(source);

  rio_dir& root = volume.Root();
  EXPECT_EQ(Differences(ReadTree(root), tree), "");
  ExpectReadsInPieces(root, u"sparse", tree.at("sparse").content);
  ExpectReadsInPieces(root, u"sizes/300000", tree.at("sizes/300000").content);
  EXPECT_EQ(Stat(root, u"links/data")->HardLinkCount(), 41u);
  EXPECT_THROWS_CODE(ReadVolumeFile(root, "link"), FileError::UnsupportedFileType);
  EXPECT_EQ(root.GetDriveSize().free, volume.image.FreeClusters() * GetParam().clusterSize);
  // Mounting, listing and reading must leave the disk untouched, so this comes before the first
  // change.
  EXPECT_EQ(volume.disk.CountRequests(Fdisk::IoOperation::Write), 0u);

  RandomChanges({}, tree).RemoveAll(root);
  // The free space is taken while the volume is mounted, since ExpectHolds ends the mount and with
  // it the root reference. The tools must then count the same number of free clusters.
  const uint64_t free = root.GetDriveSize().free;
  volume.ExpectHolds({});
  EXPECT_EQ(free, volume.image.FreeClusters() * GetParam().clusterSize);
}

TEST_P(NtfsGeometries, RandomChangesLeaveAVolumeThatTheToolsAccept) {
  TestVolume volume(GetParam());
  RandomChanges changes({.seed = GetParam().sectorSize + GetParam().clusterSize,
                         .maxNameLength = 80,
                         .hardLinks = true});
  // The expected tree lives on in changes across the mounts, so each round builds on what the one
  // before left on the disk.
  for (int mount = 0; mount < 3; ++mount) {
    changes.Apply(volume.Root(), 400);
    volume.Unmount();
  }
  EXPECT_EQ(Differences(ReadTree(volume.Root()), changes.Expected()), "");
  volume.ExpectHolds(changes.Expected());
}

// Blocks smaller than a cluster are counted in 512-byte units, whatever the sector size. The
// names fill several blocks, so that a block at the wrong place cannot go unseen.
TEST_P(NtfsGeometries, ANewIndexCountsItsBlocksAsMkntfsCountsTheRoots) {
  TestVolume volume(GetParam());
  volume.Root().CreateDir(u"d");
  Tree tree{{"d", TreeEntry::Directory()}};
  // A name of about 200 characters takes over 400 bytes in the index, so 40 of them need more than
  // 16000 bytes.
  for (int i = 0; i < 40; ++i) {
    const std::string path = "d/" + std::to_string(i) + std::string(200, 'n');
    WriteVolumeFile(volume.Root(), path, ToBytes(path));
    tree[path] = TreeEntry::File(ToBytes(path));
  }
  volume.ExpectHolds(tree);
  // The root's index was made by mkntfs and that of "d" by the driver, so equal lines mean that
  // both count blocks in the same unit.
  const auto unit = [&](const std::string& path) {
    return RunChecked("ntfsinfo -v -F " + path + " " + Quote(volume.image.Path()) +
                      " | grep 'Per Block:'");
  };
  EXPECT_EQ(unit("/d"), unit("/"));
}

TEST(NtfsVolume, ClustersOfMoreThan128SectorsAreRefused) {
  // With sectors of 512 bytes this is 256 sectors to a cluster. Making the image works; the mount
  // is what must fail.
  EXPECT_THROWS_CODE(TestVolume({.clusterSize = 131072}).Root(), FileError::Corrupted);
}

// $Bitmap ends in whole 8-byte words, and so may hold bits beyond the last cluster. The tools want
// those of the last byte set, and mkntfs sets all; bits that are clear there must not become
// clusters.
TEST(NtfsVolume, BitmapBitsPastTheLastClusterAreNeitherFreeNorTaken) {
  constexpr uint64_t kClusters = 4098;
  TestVolume volume({.bytes = 16 * kMiB + 12 * kKiB});
  const std::string image = Quote(volume.image.Path());
  ASSERT_EQ(RunChecked("ntfsinfo -m " + image + " | sed -n 's/.*in Clusters: //p'"), "4098\n");
  // The bitmap is record 6, and istat gives its first cluster. Adding 4098 / 8 = 512 leads to the
  // byte whose lowest two bits stand for clusters 4096 and 4097, the last ones.
  const uint64_t tail =
      4096 * std::stoull(
                 RunChecked("istat " + image + " 6 | awk '/^Type: .DATA/ { getline; print $1 }'")) +
      kClusters / 8;
  // In the first byte, fc, only the bits of the last two clusters are clear; everything beyond
  // them is set.
  ASSERT_EQ(ToHex(volume.disk.Peek(tail, 8)), "fcffffffffffffff");
  // Now the seven bytes after it are clear too. A driver that took them at their word would see 56
  // more free clusters.
  volume.disk.Poke(tail + 1, Bytes(7));

  const Bytes bitmap = ToBytes(RunChecked("ntfscat -i 6 " + image));
  uint64_t free = 0;
  for (uint64_t cluster = 0; cluster < kClusters; ++cluster)
    free += (bitmap[cluster / 8] >> cluster % 8 & 1) == 0;
  EXPECT_EQ(volume.Root().GetDriveSize().free, free * 4096);

  // The content is 64 clusters longer than the free space, more than the 56 false ones, so the
  // write must run out of space either way.
  const Bytes content = RandomBytes((free + 64) * 4096);
  auto file = volume.Root().Create(u"filler", /*share=*/false);
  // Measured after Create, so that whatever the new file itself took is not expected to hold data.
  const uint64_t left = volume.Root().GetDriveSize().free;
  uint64_t done = 0;
  file->Write(content, done);
  EXPECT_OK(file->GetError());
  // The write that reports its progress stops at the last real cluster without an error; the next
  // one, which cannot report it, fails with DiskFull.
  EXPECT_EQ(done, left);
  file->Write(content);
  EXPECT_CODE(file->TakeError(), FileError::DiskFull);
  EXPECT_EQ(volume.Root().GetDriveSize().free, 0u);
  file.reset();
  volume.Unmount();
  // The two real clusters are taken, which turns fc into ff, and the bits past the end are still
  // as they were poked.
  EXPECT_EQ(ToHex(volume.disk.Peek(tail, 8)), "ff00000000000000");
  volume.ExpectHolds(
      {{"filler",
        TreeEntry::File(Bytes(content.begin(), content.begin() + static_cast<ptrdiff_t>(done)))}});
}

TEST(NtfsVolume, AnAlignedTransferIsOneRequestForEachRun) {
  TestVolume volume;
  const auto file = volume.Root().Create(u"file", /*share=*/false);
  AlignedBuffer data(256 * kKiB);
  file->Write(data.Span());
  file->Rewind();
  file->Read(data.Span());
  EXPECT_OK(file->GetError());
  // 256 KiB are 512 sectors, so the write and the read must each show up as one request of that
  // length.
  EXPECT_EQ(std::ranges::count(volume.disk.Requests(), 512u, &TestDisk::Request::count), 2);
}

// What was free holds nothing worth keeping for an undo, so a growing MFT, new index blocks and new
// file data are written without first being read.
TEST(NtfsVolume, ChangesReadNoClusterThatWasFree) {
  TestVolume volume;
  // This is the bitmap before any change, the measure of what was free. The requests of the mount
  // and of CreateDir are dropped below, so the log covers only the files.
  const Bytes bitmap = volume.image.Cat("/$Bitmap");
  volume.Root().CreateDir(u"many");
  volume.disk.ClearRequests();
  // Every tenth file has 9000 bytes and takes three clusters, 120 in all. The others have 10
  // bytes, which fit in their records.
  for (int i = 0; i < 400; ++i)
    WriteVolumeFile(volume.Root(), "many/file" + std::to_string(i), Bytes(i % 10 == 0 ? 9000 : 10));
  FlushVolume(volume.Root());

  const uint64_t sectorsPerCluster = 4096 / 512;
  std::map<Fdisk::IoOperation, uint64_t> wereFree;
  for (const TestDisk::Request& request : volume.disk.Requests()) {
    // A request of 24 sectors from sector 16 covers clusters 2, 3 and 4, and each is looked up in
    // the old bitmap.
    for (uint64_t sector = request.firstSector; sector < request.firstSector + request.count;
         sector += sectorsPerCluster) {
      const uint64_t cluster = sector / sectorsPerCluster;
      wereFree[request.operation] += (bitmap.at(cluster / 8) >> (cluster % 8) & 1) == 0;
    }
  }
  EXPECT_EQ(wereFree[Fdisk::IoOperation::Read], 0u);
  // 100 clusters of new records and 120 of data.
  EXPECT_GT(wereFree[Fdisk::IoOperation::Write], 220u);
  volume.ExpectSound();
}

TEST(NtfsVolume, CompressedAndSparseFilesReadAndBecomePlainWhenEmptied) {
  TestVolume volume({.bytes = 16 * kMiB, .compressed = true});
  // The 128 KiB of zeros in the middle take no clusters, so the map expected below has a gap from
  // 128 to 256 KiB. Its second range ends with the file, although the request asks for a whole
  // MiB.
  const Bytes content = Joined({CompressibleBytes(128 * kKiB), Bytes(128 * kKiB),
                                RandomBytes(64 * kKiB), CompressibleBytes(30'001)});
  volume.image.CopyIn("/packed", content);
  NtfsTree source;
  const Bytes holey = Joined({Bytes(8192), RandomBytes(4096), Bytes(100'000)});
  source.AddFile("/sparse", holey);
  volume.image.Apply(source);

  rio_dir& root = volume.Root();
  const std::tuple<std::u16string_view, const Bytes&, AllocationMap> files[] = {
      {u"packed", content, {{0, 128 * kKiB}, {256 * kKiB, 64 * kKiB + 30'001}}},
      {u"sparse", holey, {{8192, 4096}}}};
  for (const auto& [name, bytes, map] : files) {
    ExpectReadsInPieces(root, name, bytes);
    auto file = OpenFile(root, name);
    AllocationMapRequest request;
    request.length = kMiB;
    file->IOCTL(request);
    EXPECT_EQ(request.map, map);
    // While the file is compressed or sparse, neither a write nor a cut to a length other than
    // zero is accepted. Each error is taken off the file so that the check after the last write
    // sees only what follows.
    file->Write(bytes);
    EXPECT_CODE(file->TakeError(), FileError::Write);
    file->Truncate(10);
    EXPECT_CODE(file->TakeError(), FileError::ReadOnly);
    // Emptying the file is the way out: it then becomes a plain file that can be written.
    file->Truncate(0);
    file->Rewind();
    file->Write(bytes);
    EXPECT_OK(file->GetError());
    // 0x800 marks a compressed file and 0x200 a sparse one; both must be gone.
    EXPECT_EQ(Stat(root, name)->DOSAttributes() & 0xA00, 0u);
  }
  volume.ExpectHolds({{"packed", TreeEntry::File(content)}, {"sparse", TreeEntry::File(holey)}});
  EXPECT_FALSE(Mentions(Inspect(volume, "-F /packed"), "COMPRESSED"));
}

TEST(NtfsVolume, ASmallCompressedFileBecomesPlainWhenItOutgrowsItsRecord) {
  TestVolume volume({.bytes = 16 * kMiB, .compressed = true});
  const Bytes content = RandomBytes(5000);
  // 100 bytes fit in the file's record, so the file is marked as compressed without having any
  // clusters. The 5000 bytes written later cannot stay there.
  volume.image.CopyIn("/file", ConstByteSpan(content).first(100));
  ASSERT_TRUE(Mentions(Inspect(volume, "-F /file"), "COMPRESSED"));
  OpenFile(volume.Root(), u"file")->Write(content);
  volume.ExpectHolds({{"file", TreeEntry::File(content)}});
  EXPECT_FALSE(Mentions(Inspect(volume, "-F /file"), "COMPRESSED"));
}

TEST(NtfsVolume, ADeepIndexGrowsAndEmptiesInAnyOrder) {
  TestVolume volume;
  TestRandom random(7);
  Tree tree;
  const auto checkBoth = [&] {
    std::vector<std::u16string> listing;
    // The end of a listing shows as an error of the iterator, so the loop needs no other test.
    for (auto entry = Subdirectory(volume.Root(), u"d")->GetIterator(); !entry->HasError();
         entry->Next()) {
      listing.emplace_back(entry->FileName());
    }
    // The tree also holds "d" itself, which its own listing does not show.
    EXPECT_EQ(listing.size(), tree.size() - 1);
    EXPECT_TRUE(std::ranges::is_sorted(listing));
    volume.ExpectHolds(tree);
  };
  volume.Root().CreateDir(u"d");
  tree["d"] = TreeEntry::Directory();
  // At most 12 such names fit in a block, so there are three levels of blocks or more.
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) {
    // 20 digits and 235 letters make 255 characters, the longest name that NTFS permits.
    paths.push_back("d/" + std::to_string(random.Next()) +
                    std::string(random.Between(110, 235), 'n'));
    WriteVolumeFile(volume.Root(), paths.back(), {});
    tree[paths.back()] = TreeEntry::File({});
  }
  checkBoth();
  for (const size_t kept : {150, 0}) {
    for (; paths.size() > kept; paths.pop_back()) {
      // Swapping a random path to the back removes the names in random order. The path stays valid
      // for the whole body, since it is popped only in the loop's step.
      std::swap(paths[random.Below(paths.size())], paths.back());
      volume.Root().Remove(Utf8ToUtf16(paths.back()));
      ASSERT_OK(volume.Root().GetError());
      tree.erase(paths.back());
    }
    checkBoth();
  }
}

TEST(NtfsVolume, AFragmentedMftAndFileGainAttributeLists) {
  TestVolume volume({.clusterSize = 512, .bytes = 16 * kMiB});
  const Bytes content = RandomBytes(1100 * 512);
  volume.Root().CreateDir(u"d");
  WriteVolumeFile(volume.Root(), "pieces", {});
  // The file and the MFT take turns at the lowest free cluster.
  for (size_t i = 0; i < 1100; ++i) {
    // Mounting again at 400 and 800 makes the driver go on from the fragmented state it finds on
    // the disk.
    if (i % 400 == 0)
      volume.Unmount();
    WriteVolumeFile(volume.Root(), "d/" + std::to_string(i), {});
    const auto file = OpenFile(volume.Root(), u"pieces");
    file->SeekEnd(0);
    // Each round adds exactly one cluster of 512 bytes, while the new file in "d" makes the MFT
    // grow in between, so the pieces seldom join.
    file->Write(ConstByteSpan(content).subspan(i * 512, 512));
    ASSERT_OK(file->GetError());
  }
  volume.ExpectSound();
  const std::string mft = Inspect(volume, "-i 0");
  const std::string segment = "$DATA (0x80) from mft record ";
  // The last $DATA segment must be listed after the one in record 15. If there is none in record
  // 15, find gives npos, which nothing exceeds, and the check fails as well.
  EXPECT_GT(mft.rfind(segment), mft.find(segment + "15 ")) << "no record after the first extension";
  EXPECT_TRUE(Mentions(Inspect(volume, "-F /pieces"), "$ATTRIBUTE_LIST"));
  // 1100 small files, "d" and "pieces" make 1102 names; the manifest has one entry more than the
  // driver's listing.
  EXPECT_EQ(volume.image.ReadManifest().size(), 1103u);
  EXPECT_EQ(volume.image.CatWithSleuthKit("/pieces"), content);
  EXPECT_EQ(ReadTree(volume.Root()).size(), 1102u);

  // Of 1100 clusters only two remain. ExpectSound then also finds any record that was given up in
  // the table but not in its bitmap, or the other way round.
  OpenFile(volume.Root(), u"pieces")->Truncate(700);
  volume.ExpectSound();
  EXPECT_EQ(volume.image.Cat("/pieces"), Bytes(content.begin(), content.begin() + 700));
}

TEST(NtfsVolume, AFullDiskRefusesChangesAndKeepsEveryFile) {
  TestVolume volume({.clusterSize = 1024, .bytes = 2 * kMiB});
  rio_dir& root = volume.Root();
  TestRandom random(3);
  Tree tree;
  const auto newName = [&] {
    return std::to_string(random.Next()) + std::string(random.Below(230), 'n');
  };
  // Sizes run from 0 to 1770 bytes, so some files fit in their records and others need clusters.
  for (int i = 0; i < 60; ++i)
    tree[newName()] = TreeEntry::File(RandomBytes(i * 30, i));
  WriteTree(root, tree);

  auto filler = root.Create(u"filler", /*share=*/true);
  // The file cannot be as large as the whole volume. The refusal must leave it at its old size,
  // not partly grown.
  filler->Truncate(2 * kMiB);
  EXPECT_CODE(filler->TakeError(), FileError::DiskFull);
  EXPECT_EQ(filler->Size(), 0u);

  int refusals = 0;
  const auto succeeded = [&] {
    EXPECT_TRUE(!root.HasError() || HasCode(root.GetError(), FileError::DiskFull));
    refusals += root.HasError();
    return !root.HasError();
  };
  Bytes filled;
  for (int step = 0; step < 600; ++step) {
    // The filler leaves a few clusters at most, so that changes fail at every stage.
    const Bytes more = RandomBytes(step % 8 == 0 ? root.GetDriveSize().free + 5000 : 0, step);
    uint64_t done = 0;
    filler->Write(more, done);
    Append(filled, ConstByteSpan(more).first(done));
    if (step % 8 == 4) {
      // Step 0 has already filled the volume, so the content is longer than the 4999 bytes that
      // may be cut here. Cutting gives back about five clusters of 1024 bytes at most.
      filled.resize(filled.size() - random.Below(5000));
      filler->Truncate(filled.size());
      // After the cut the file position lies past the new end, and the next write would otherwise
      // leave a gap.
      filler->SeekEnd(0);
    }
    ASSERT_OK(filler->GetError());

    const std::string name = newName();
    // The name is copied, because Remove and Rename take its node out of the tree.
    const std::string old = std::next(tree.begin(), random.Below(tree.size()))->first;
    const uint64_t choice = random.Below(5);
    if (choice == 0) {
      root.Remove(Utf8ToUtf16(old));
      if (succeeded())
        tree.erase(old);
    } else if (choice == 1) {
      root.Rename(Utf8ToUtf16(old), Utf8ToUtf16(name));
      if (succeeded())
        tree[name] = tree.extract(old).mapped();
    } else if (choice == 2) {
      root.CreateHardLink(Utf8ToUtf16(name), Utf8ToUtf16(old));
      if (succeeded())
        tree[name] = tree[old];
    } else {
      root.Create(Utf8ToUtf16(name), /*share=*/false);
      if (succeeded())
        tree[name] = TreeEntry::File({});
    }
  }
  EXPECT_GT(refusals, 100);
  // The tools do not judge a volume that is full.
  filled.resize(1000);
  // Cutting the filler to 1000 bytes gives the space back. It must be closed before ExpectHolds
  // unmounts the volume.
  filler->Truncate(filled.size());
  filler.reset();
  tree["filler"] = TreeEntry::File(filled);
  EXPECT_EQ(Differences(ReadTree(root), tree), "");
  volume.ExpectHolds(tree);
}

TEST(NtfsVolume, AFailedReadInTheMiddleOfAChangeUndoesIt) {
  // Each round starts from a fresh disk and fails one read later than the last. The loop ends when
  // the change is done before the chosen read is reached.
  for (uint64_t failing = 1;; ++failing) {
    TestDisk disk(FeaturesImage());
    auto root = Mount(disk);
    // Set only after the mount, so that the count starts with the reads of the change itself.
    disk.FailNth(failing, Fdisk::IoOperation::Read);
    root->CreateSymLink(u"names/link", u"C:\\target");
    const bool failed = root->HasError();
    disk.Disarm();
    if (!disk.Tripped())
      break;
    // The same link is made again without the fault. A name left behind by the failed try would
    // make this fail.
    if (failed)
      root->CreateSymLink(u"names/link", u"C:\\target");
    ASSERT_OK(root->GetError()) << failing;
    root.reset();
    if (failing % 8 == 0)
      TestVolume(disk.Content()).ExpectSound();
  }
}

TEST(NtfsVolume, AFileRemovedWhileOpenLastsUntilItIsClosed) {
  TestVolume volume;
  const Bytes content = RandomBytes(100'000);
  WriteVolumeFile(volume.Root(), "file", {});
  // The empty file takes no clusters, so the free space must return to exactly this number once
  // the removed file is closed.
  const uint64_t free = volume.Root().GetDriveSize().free;
  auto file = OpenFile(volume.Root(), u"file");
  volume.Root().Remove(u"file");
  ASSERT_OK(volume.Root().GetError());
  // The name is gone but the open file still takes data: 100000 bytes need 25 clusters of 4096,
  // which lowers the free space until the file is closed.
  file->Write(content);
  file->Flush();
  EXPECT_OK(file->GetError());
  EXPECT_LT(volume.Root().GetDriveSize().free, free);
  file.reset();
  EXPECT_EQ(volume.Root().GetDriveSize().free, free);
  volume.ExpectHolds({});
}

TEST(NtfsVolume, ShortNamesPairWithTheirLongNames) {
  TestVolume volume(FeaturesImage());
  {
    // The subdirectory lives in a block of its own, so that it is gone before ExpectSound unmounts
    // the volume.
    const auto names = Subdirectory(volume.Root(), u"names");
    EXPECT_EQ(Stat(*names, u"Long File Name.txt")->ShortName(), u"LONGFI~1.TXT");
    // A short name is found whatever the case of its letters.
    EXPECT_EQ(ReadVolumeFile(*names, "longfi~1.txt"), ToBytes("long"));
    EXPECT_CODE(SetShortName(*names, u"identified", u"longfi~1.txt"), FileError::Rename);
    // A second short name replaces the first, which must no longer be found.
    EXPECT_OK(SetShortName(*names, u"identified", u"FIRST"));
    EXPECT_OK(SetShortName(*names, u"identified", u"SECOND"));
    EXPECT_THROWS_CODE(ReadVolumeFile(*names, "FIRST"), FileError::NotFound);
    // The short name is not counted as a link; only the hard link made next raises the number to
    // 2.
    EXPECT_EQ(Stat(*names, u"identified")->HardLinkCount(), 1u);
    names->CreateHardLink(u"posix", u"identified");
    EXPECT_EQ(Stat(*names, u"identified")->HardLinkCount(), 2u);
    // The file already has its short name beside "identified", so its other link is refused one.
    EXPECT_CODE(SetShortName(*names, u"posix", u"THIRD"), FileError::Rename);

    names->Rename(u"posix", u"POSIX");
    EXPECT_CODE(names->GetError(), FileError::AlreadyExists);
    // Renaming the long name takes the short name paired with it away.
    names->Rename(u"Long File Name.txt", u"renamed");
    EXPECT_THROWS_CODE(ReadVolumeFile(*names, "LONGFI~1.TXT"), FileError::NotFound);
  }
  volume.ExpectSound();
  EXPECT_EQ(volume.image.Cat("/names/SECOND"), ToBytes("id"));
  EXPECT_EQ(volume.image.Cat("/names/renamed"), ToBytes("long"));
  EXPECT_FALSE(Mentions(Inspect(volume, "-F /names/renamed"), "LONGFI"));
}

TEST(NtfsVolume, NamesThatDifferInCaseAloneStayApart) {
  TestVolume volume(FeaturesImage());
  for (int i = 0; i < 30; ++i) {
    const std::string number = std::to_string(i);
    // Odd numbers write "twin" and remove "TWIN", even ones the reverse. A lookup that ignored
    // case could change or remove the wrong one of the two, and the contents read below would show
    // it.
    WriteVolumeFile(volume.Root(), (i % 2 ? "names/twin" : "names/TWIN") + number,
                    ToBytes("changed"));
    volume.Root().Remove(Utf8ToUtf16((i % 2 ? "names/TWIN" : "names/twin") + number));
    ASSERT_OK(volume.Root().GetError());
  }
  volume.ExpectSound();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(volume.image.Cat((i % 2 ? "/names/twin" : "/names/TWIN") + std::to_string(i)),
              ToBytes("changed"));
  }
}

// A name of the wrong kind, a directory that still holds a name, or a name taken in another case
// is refused, and nothing of the tree is lost on the way. A full directory may move.
TEST(NtfsVolume, DirectoryChangesCheckTheKindOfEachName) {
  TestVolume volume;
  rio_dir& root = volume.Root();
  root.CreateDir(u"full");
  root.CreateDir(u"full/inner");
  WriteVolumeFile(root, "full/inner/kept", ToBytes("deep"));
  WriteVolumeFile(root, "file", ToBytes("flat"));
  ASSERT_OK(root.GetError());

  EXPECT_THROWS_CODE(ReadVolumeFile(root, "full"), FileError::NotFound);
  EXPECT_THROWS_CODE(WriteVolumeFile(root, "FULL", ToBytes("x")), FileError::AlreadyExists);
  // The entries run in order on one tree, and each must fail with its own error and change
  // nothing, since the later steps still need "full", "inner" and "file".
  const std::pair<std::function<void()>, FileError> refusals[] = {
      {[&] { root.Remove(u"full"); }, FileError::Remove},
      // The framework looks the directory up before the driver removes it.
      {[&] { root.RemoveDir(u"file"); }, FileError::Open},
      {[&] { root.RemoveDir(u"full"); }, FileError::Remove},
      {[&] { root.CreateDir(u"File"); }, FileError::AlreadyExists},
      {[&] { root.CreateHardLink(u"second", u"full"); }, FileError::Create},
      {[&] { root.Rename(u"full", u"Full"); }, FileError::AlreadyExists},
  };
  for (size_t i = 0; i < std::size(refusals); ++i) {
    refusals[i].first();
    EXPECT_CODE(root.GetError(), refusals[i].second) << "change " << i;
  }

  // No listing of this driver shows the file, yet its directory still holds it.
  const uint64_t kept =
      RecordNumberOf(Stat(*Subdirectory(root, u"full/inner"), u"kept")->InodeId());
  // The reference root ends here. From now on the disk belongs to the filtered driver, and later
  // to a new mount by volume.Root().
  volume.Unmount();
  {
    // Each record has one bit, 8192 in all, and a clear bit hides its file. For record 70 this
    // clears bit 6 of byte 8.
    Bytes filter(1024, 0xFF);
    filter[kept / 8] ^= 1 << kept % 8;
    const auto filtered = CreateNTFSDriver({.volume = &volume.disk,
                                            .sectorCount = volume.disk.GetSectorCount(),
                                            .filter = {filter.data(), filter.size() * 8}})
                              ->OpenRoot();
    // The directory looks empty in a listing, but removing it would lose "kept", so the check must
    // go by the index itself.
    filtered->RemoveDir(u"full/inner");
    EXPECT_CODE(filtered->GetError(), FileError::Remove);
    // Moving "full" must carry the hidden file along, and the next rename goes through the new
    // path.
    filtered->Rename(u"full", u"moved");
    filtered->Rename(u"file", u"moved/inner/file");
    ASSERT_OK(filtered->GetError());
  }
  volume.ExpectHolds({{"moved", TreeEntry::Directory()},
                      {"moved/inner", TreeEntry::Directory()},
                      {"moved/inner/kept", TreeEntry::File(ToBytes("deep"))},
                      {"moved/inner/file", TreeEntry::File(ToBytes("flat"))}});

  // The contents go first, since a directory that still holds a name is refused.
  volume.Root().Remove(u"moved/inner/kept");
  volume.Root().Remove(u"moved/inner/file");
  volume.Root().RemoveDir(u"moved/inner");
  volume.Root().RemoveDir(u"moved");
  ASSERT_OK(volume.Root().GetError());
  volume.ExpectHolds({});
}

TEST(NtfsVolume, ObjectIdsAndReparsePointsLeaveTheirIndexesWithTheirFile) {
  TestVolume volume(FeaturesImage());
  // The tools read the image, so the changes must be on the disk first; each use below follows an
  // ExpectSound, which unmounts.
  const auto indexes = [&] {
    return Inspect(volume, "-v -F '/$Extend/$Reparse'") +
           Inspect(volume, "-v -F '/$Extend/$ObjId'");
  };
  volume.Root().CreateSymLink(u"junction", u"C:\\names");
  Bytes data(100);
  ReparsePointRequest request;
  request.name = u"junction";
  request.buffer = data;
  volume.Root().IOCTL(request);
  // The buffer is larger than needed, and only the part that the driver filled is compared.
  data.resize(request.bytesReturned);
  EXPECT_EQ(data, Joined({FromHex("030000a0 3400 0000 0000 1800 1a00 1000"),
                          AsBytes(u"\\??\\C:\\names\0C:\\names")}));
  volume.ExpectSound();
  // The first text is the tag of the junction, the second the start of the object ID of
  // "names/identified". Each must leave its index together with its file.
  EXPECT_TRUE(Mentions(indexes(), "0xa0000003"));
  EXPECT_TRUE(Mentions(indexes(), "04030201-"));

  volume.Root().RemoveDir(u"junction");
  volume.Root().Remove(u"names/identified");
  volume.ExpectSound();
  EXPECT_FALSE(Mentions(indexes(), "0xa0000003"));
  EXPECT_FALSE(Mentions(indexes(), "04030201-"));
}

TEST(NtfsVolume, DescriptorsAreStoredOnceAndSpillIntoTheNextBlock) {
  TestVolume volume;
  const auto descriptor = [](uint32_t number) {
    Bytes bytes = DefaultSecurityDescriptor();
    // A different owner for each number makes each descriptor unique, so none of the first 150 can
    // share a stored copy.
    MutableByteView(bytes).Write(32, le32(1000 + number));  // The owner.
    // A longer list of entries, so that some hundred descriptors fill a block.
    const Bytes entry(bytes.begin() + 56, bytes.begin() + 76);
    for (int i = 0; i < 100; ++i)
      Append(bytes, entry);
    // The appended entries are 100 times 20 bytes, so the list's size goes from 52 to 2052 and its
    // count from 2 to 102. Both must agree with the bytes or the descriptor is not valid.
    MutableByteView(bytes).WriteBytes(50, Joined({AsBytes(le16(52 + 2000)), AsBytes(le16(102))}));
    return bytes;
  };
  const auto setSecurity = [&](const std::string& name, const Bytes& bytes) {
    const std::u16string wide = Utf8ToUtf16(name);
    SetRawSecurityRequest request;
    request.name = wide;
    request.security = bytes;
    volume.Root().IOCTL(request);
    ASSERT_OK(volume.Root().GetError());
  };
  for (uint32_t i = 0; i < 150; ++i) {
    volume.Root().CreateDir(Utf8ToUtf16(std::to_string(i)));
    setSecurity(std::to_string(i), descriptor(i));
    // The last 49 descriptors are added after a new mount, so the driver must find the end of the
    // store on the disk.
    if (i == 100)
      volume.Unmount();
  }
  volume.ExpectSound();
  const size_t stored = volume.image.Cat("/$Secure", "$SDS").size();
  // 150 descriptors of over 2 KiB exceed one block of 256 KiB. Each block is followed by its copy,
  // so the second block starts at 512 KiB and its copy at 768 KiB, and a longer stream has reached
  // that copy.
  EXPECT_GT(stored, 3 * 256 * kKiB);

  // This descriptor is already stored for directory 140, and the child below takes over that of
  // directory 7. Neither may make the stream longer.
  setSecurity("0", descriptor(140));
  WriteVolumeFile(volume.Root(), "7/child", {});
  EXPECT_EQ(SecurityOf(volume.Root(), u"0"), descriptor(140));
  EXPECT_EQ(SecurityOf(volume.Root(), u"7/child"), descriptor(7));
  volume.ExpectSound();
  EXPECT_EQ(volume.image.Cat("/$Secure", "$SDS").size(), stored);
  // The owner is 1000 + 149 = 1149. As the last one stored, this descriptor lies in the second
  // block, so the tool has to find it there.
  EXPECT_TRUE(Mentions(RunChecked("ntfssecaudit -v " + Quote(volume.image.Path()) + " /149"),
                       "S-1-5-32-1149"));
}

}  // namespace
}  // namespace ntfs
