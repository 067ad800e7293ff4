// Block mapping, file content and backup streams.

#include <functional>
#include <map>

#include "file/filesys/extfs/ext_volume.h"
#include "file/filesys/posix_backup.h"
#include "support/filesys/backup_streams.h"

namespace {

const Tree kEmptyFile = {{"f", TreeEntry::File({})}};

TEST(ExtFiles, ExtentsInsertedBackwardsMakeADeepTreeThatShrinksAgain) {
  ExtVolume volume(kExt4, kEmptyFile);
  Bytes content(800 * kKiB);
  // Writing the odd blocks from 799 down to 1 gives 400 extents that cannot merge, each inserted
  // before the others. A block of 1 KiB holds 84 extents, (1024 - 12) / 12, so at least five
  // leaves are needed. The inode has room for four entries, which forces a second level.
  for (int block = 799; block > 0; block -= 2) {
    const Bytes data = RandomBytes(kKiB, block);
    CopyBytes(ByteSpan(content).subspan(block * kKiB), data);
    WriteAt(*volume.Open(u"f"), block * kKiB, data);
  }
  EXPECT_HAS(volume.Debugfs("ex /f"), " 2/ 2 ");
  // The first size changes nothing, the second cuts inside block 333, which is mapped, and the
  // third must free the index blocks as well.
  for (const uint64_t size : {800 * kKiB, 333 * kKiB + 5, uint64_t{0}}) {
    content.resize(size);
    volume.Open(u"f")->Truncate(size);
    EXPECT_EQ(volume.Complaints(), "");
    EXPECT_EQ(Differences(volume.ReadWithDebugfs(), {{"f", TreeEntry::File(content)}}), "");
  }
  EXPECT_EQ(volume.Entry(u"f")->SizeOnDisk(), 0u);
}

TEST(ExtFiles, ARunLongerThanAnExtentTakesTwo) {
  // From the tenth group on, no superblock backup interrupts the free space.
  ExtVolume volume(kExt4 + ",^has_journal -N 256", kEmptyFile, 116 * kMiB);
  // The padding takes 81000 blocks, nearly ten groups of 8192, and so pushes the next allocation
  // into the uninterrupted space. An extent covers at most 32768 blocks; the data has 32770.
  volume.Debugfs("write /dev/null padding\nfallocate padding 0 80999");
  const AlignedBuffer data(32'770 * kKiB);
  WriteAt(*volume.Open(u"f"), 0, data);
  EXPECT_HAS(volume.Debugfs("stat /f"), "(0-32767):");
  EXPECT_EQ(volume.Complaints(), "");
}

TEST(ExtFiles, ABlockMapReachesItsTripleIndirectRangeAndNoFurther) {
  constexpr uint64_t kTriple = 12 + 256 + 256 * 256;
  constexpr uint64_t kEnd = kTriple + 256 * 256 * 256;
  ExtVolume volume(kExt2 + " -O ^large_file,^resize_inode", kEmptyFile);
  const Bytes data = RandomBytes(2 * kKiB);
  // Two blocks are written at each place, so the first three writes cross from one kind of mapping
  // to the next, such as 11 (direct) to 12 (single indirect). The last one ends exactly at kEnd.
  const uint64_t kBlocks[] = {11, 267, kTriple - 1, kEnd - 2};
  for (const uint64_t block : kBlocks) {
    WriteAt(*volume.Open(u"f"), block * kKiB, data);
  }
  EXPECT_THROWS_CODE(WriteAt(*volume.Open(u"f"), kEnd * kKiB, data), FileError::Seek);
  EXPECT_EQ(volume.Complaints(), "");  // Includes the large-file feature.
  for (const uint64_t block : kBlocks) {
    EXPECT_EQ(ReadAt(*volume.Open(u"f"), block * kKiB, data.size()), data);
  }
  volume.Open(u"f")->Truncate(13 * kKiB);
  // Blocks 11 and 12 remain, plus the indirect block that maps 12.
  EXPECT_EQ(volume.Entry(u"f")->SizeOnDisk(), 3 * kKiB);
  EXPECT_EQ(volume.Complaints(), "");
}

TEST(ExtFiles, RevisionZeroHoldsNoLargeFile) {
  ExtVolume volume("-r 0", kEmptyFile);
  // One byte here would make the size 2 GiB, one more than a signed 32-bit size can hold. The
  // write below starts a byte earlier and reaches the largest size allowed.
  EXPECT_THROWS_CODE(WriteAt(*volume.Open(u"f"), 2 * kGiB - 1, Bytes(1)), FileError::NotSupported);
  EXPECT_EQ(volume.Entry(u"f")->Size(), 0u);
  WriteAt(*volume.Open(u"f"), 2 * kGiB - 2, Bytes(1));
  EXPECT_EQ(volume.Complaints(), "");
}

TEST(ExtFiles, WritesIntoUnwrittenExtentsShowNothingOfTheOldDiskContent) {
  ExtVolume volume(kExt4, kEmptyFile);
  // Block 0 stays a hole, blocks 1 to 30 are allocated but unwritten, and the size ends at block
  // 20. The writes start and stop inside blocks: 700 runs from the hole into block 1, and 24700
  // lies past the end. The image was filled with 0xAA, so bytes that were not zeroed would show.
  volume.Debugfs("fallocate /f 1 30\nsif /f size 20480");
  Bytes content(25 * kKiB + 100);
  for (const uint64_t offset : {5200, 9000, 700, 15'000, 24'700}) {
    const Bytes data = RandomBytes(1000, offset);
    CopyBytes(ByteSpan(content).subspan(offset), data);
    WriteAt(*volume.Open(u"f"), offset, data);
  }
  EXPECT_EQ(volume.Complaints(), "");
  EXPECT_EQ(ReadVolumeFile(volume.Root(), "f"), content);
  EXPECT_EQ(volume.ReadWithDebugfs().at("f").content, content);
}

TEST(ExtFiles, GrowingZeroesWhatWasMappedPastTheEnd) {
  const std::pair<const char*, std::function<void(rio_file&)>> kGrowths[] = {
      {"truncate", [](rio_file& file) { file.Truncate(6000); }},
      {"write in a later block", [](rio_file& file) { WriteAt(file, 5999, Bytes(1)); }},
  };
  for (const auto& [name, grow] : kGrowths) {
    SCOPED_TRACE(name);
    ExtVolume volume(kExt2, {{"f", TreeEntry::File(Bytes(5000, 7))}});
    // Shortens the size alone. The blocks stay mapped with sevens up to byte 5000, and growth must
    // not bring those back.
    volume.Debugfs("sif /f size 100");
    grow(*volume.Open(u"f"));
    Bytes expected(100, 7);
    expected.resize(6000);
    EXPECT_EQ(volume.ReadWithDebugfs().at("f").content, expected);
    EXPECT_EQ(volume.Complaints(), "");
  }
}

TEST(ExtFiles, RemovalFreesPreallocatedBlocksAndSharedAttributeBlocks) {
  ExtVolume volume(kExt4 + " -I 128", {{"f", TreeEntry::File({})}, {"g", TreeEntry::File({})}});
  const std::string status =
      volume.Debugfs("fallocate /f 0 9\nsif /f atime 0\nea_set /f user.a value\nstat /f");
  const std::string block = std::to_string(std::stoul(status.substr(status.find("ACL: ") + 5)));
  // Makes g share the attribute block of f: g points to it and counts its two sectors, and the
  // reference count at byte 4 of the block becomes 2. The first removal must lower that count, the
  // second must free the block.
  volume.Debugfs("sif /g file_acl " + block + "\nsif /g blocks 2\nzap_block -o 4 -l 1 -p 2 " +
                 block);
  ASSERT_EQ(volume.Complaints(), "");
  for (const auto* name : {u"f", u"g"}) {
    volume.Root().Remove(name);
    EXPECT_OK(volume.Root().GetError());
    EXPECT_EQ(volume.Complaints(), "");
  }
}

TEST(ExtFiles, LocationsAndAllocationMapsFollowTheBlocks) {
  ExtVolume volume(kExt4, kEmptyFile);
  const Bytes data = RandomBytes(3 * kKiB);
  const auto file = volume.Open(u"f");
  WriteAt(*file, 4 * kKiB, data);
  WriteAt(*file, 10 * kKiB, data);
  file->Flush();

  VolumeSectorRequest where;
  // This is the second sector of a run of six, so five remain and the run begins one sector
  // earlier.
  file->Seek(4 * kKiB + 512);
  file->IOCTL(where);
  EXPECT_EQ(where.sectorCount, 5u);
  EXPECT_EQ(volume.Disk().Peek((where.sector - 1) * 512, data.size()), data);
  file->Seek(0);
  file->IOCTL(where);
  EXPECT_EQ(where.sector, -1);

  AllocationMapRequest request;
  // The range starts inside the first run, which ends at 7 KiB, and stops one byte into the
  // second. The map is clipped to it at both ends: 2168 bytes from 5000 and 1 byte from 10 KiB.
  request.offset = 5000;
  request.length = 10 * kKiB + 1 - 5000;
  file->IOCTL(request);
  EXPECT_EQ(request.map, (AllocationMap{{5000, 7 * kKiB - 5000}, {10 * kKiB, 1}}));
}

TEST(ExtBackup, DataTravelsPlainOrAsSparseBlocks) {
  const Bytes large = RandomBytes(0x90001);
  const Bytes piece = RandomBytes(kKiB);
  ExtVolume volume(kExt4, {{"large", TreeEntry::File(large)}, {"f", TreeEntry::File({})}});
  EXPECT_EQ(KindsOf(BackUpEntry(volume.Root(), u"f")), (std::vector{1, 6, 5, 8}));
  EXPECT_EQ(KindsOf(BackUpEntry(volume.Root(), u"large", BackupFlag::kNoData)),
            (std::vector{1, 6, 5, 8}));
  const BackupStreams streams = BackUpEntry(volume.Root(), u"large");
  ASSERT_EQ(KindsOf(streams), (std::vector{1, 6, 2, 5, 8}));
  EXPECT_TRUE(streams[2].second ==
              Joined({FromHex("01000000 00000000 0100090000000000 00000000"), large}));
  EXPECT_EQ(ToHex(streams[4].second), "00000800");

  WriteAt(*volume.Open(u"f"), 3 * kKiB, piece);
  volume.Open(u"f")->Truncate(0x100'0000'0001);
  // The size of 0x408 in the first record is 8 bytes of offset plus 1 KiB of data at 0xc00. The
  // second has an offset and no data, which carries the file size across the hole at the end.
  EXPECT_EQ(BackUpEntry(volume.Root(), u"f").at(2).second,
            Joined({FromHex("09000000 08000000 0804000000000000 00000000 000c000000000000"), piece,
                    FromHex("09000000 08000000 0800000000000000 00000000 0100000000010000")}));
}

TEST(ExtBackup, RecordsDescribeLinksDevicesAndDirectories) {
  ExtVolume volume(kExt4, {{"link", TreeEntry::SymLink("abc")}});
  volume.Debugfs(
      "mknod node b 8 3\nsif node mode 060640\nsif node uid 70000\nsif node gid 5\n"
      "sif node mtime @1\nsif node crtime @2\nsif link uid 0\nsif link gid 0");
  const BackupStreams node = BackUpEntry(volume.Root(), u"node");
  // The record counts its own 28 bytes (0x1c). 70110100 is the owner 70000 in little-endian order
  // and a0010000 the mode 0640 without the type bits; the device numbers 8 and 3 follow.
  EXPECT_EQ(node.at(1).second,
            FromHex("1c000000 02000000 70110100 05000000 a0010000 08000000 03000000"));
  EXPECT_EQ(node.at(2).second, FromHex("e803000000000000 d007000000000000"));
  EXPECT_EQ(BackUpEntry(volume.Root(), u"link").at(1).second,
            FromHex("1e000000 05000000 00000000 00000000 ff010000 0300 610062006300 0000"));
  EXPECT_EQ(BackUpEntry(volume.Root(), u"").at(0).second, FromHex("10000000"));
}

std::map<std::string, Bytes> BackUpAttributes(ExtVolume& volume, std::u16string_view name) {
  const BackupStreams streams = BackUpEntry(volume.Root(), name);
  EXPECT_EQ(KindsOf(streams), (std::vector{1, 6, 7, 5, 8}));
  std::map<std::string, Bytes> decoded;
  // Records are packed without gaps: header, name, value. nameSize counts the terminator, which is
  // cut off for the key. Values are appended, so a name that came twice would not compare equal.
  for (ByteView rest(streams.at(2).second); !rest.empty();) {
    const auto header = rest.Read<PosixExtendedAttributeHeader>();
    rest = rest.From(sizeof(header));
    Append(decoded[std::string(AsText(rest.Sub(0, header.nameSize - 1)))],
           rest.Sub(header.nameSize, header.valueSize));
    rest = rest.From(header.nameSize + header.valueSize);
  }
  return decoded;
}

TEST(ExtBackup, ExtendedAttributesComeFromTheInodeAndFromTheBlock) {
  const std::map<std::string, Bytes> attributes = {
      {"user.small", ToBytes("abc")},
      {"user.empty", {}},
      {"trusted.large", RandomBytes(500)},
      {"system.posix_acl_access",
       FromHex("02000000 01000600ffffffff 02000400e8030000 04000400ffffffff 10000400ffffffff"
               "20000000ffffffff")}};
  ExtVolume volume(kExt4, kEmptyFile);
  for (const auto& [name, value] : attributes) {
    volume.PutHostFile("value", value);
    volume.Debugfs("ea_set -f value /f " + name);
  }
  EXPECT_EQ(BackUpAttributes(volume, u"f"), attributes);

  // Block 1 holds the superblock here, so it cannot pass for an attribute block.
  volume.Debugfs("sif /f file_acl 1");
  EXPECT_THROWS_CODE(BackUpEntry(volume.Root(), u"f"), FileError::Corrupted);
}

// A value of no bytes may leave its offset at 0.
TEST(ExtBackup, AnEmptyValueNeedsNoPlace) {
  // Inodes of 128 bytes have no room for attributes, so the entry lands in a block that zap_block
  // can reach.
  ExtVolume volume(kExt4 + " -I 128", kEmptyFile);
  const std::string status = volume.Debugfs("ea_set /f user.empty \"\"\nstat /f");
  const std::string block = std::to_string(std::stoul(status.substr(status.find("ACL: ") + 5)));
  // The first entry follows the block's 32-byte header, with its value offset at byte 2.
  volume.Debugfs("zap_block -o 34 -l 2 -p 0 " + block);
  ASSERT_EQ(volume.Complaints(), "");
  EXPECT_EQ(BackUpAttributes(volume, u"f"), (std::map<std::string, Bytes>{{"user.empty", {}}}));
}

// Lists as stored, set raw with debugfs. A list without a mask may hold fewer than four short
// entries beside named ones (e2fsck accepts it): the value's length is that of what it turns into.
TEST(ExtBackup, AccessListsTurnIntoThePosixFormOrAreRefused) {
  // The stored form has version 1 and gives an id only to named users and groups (tags 2 and 8).
  // The converted form has version 2 and 8 bytes per entry, with ffffffff where there is no id:
  // 01000600 becomes 01000600ffffffff. Unknown tags, another version and entries cut short are
  // refused, while a list of no entries is valid.
  const struct {
    const char* stored;
    const char* converted;  // Empty: the list is refused.
  } cases[] = {
      {"01000000 01000600 0200 0400 e8030000 0800 0400 e9030000 20000000",
       "02000000 01000600ffffffff 02000400e8030000 08000400e9030000 20000000ffffffff"},
      {"01000000 01000600 04000400", "02000000 01000600ffffffff 04000400ffffffff"},
      {"01000000", "02000000"},
      {"01000000 01000600 03000400", ""},
      {"01000000 01000600 40000400", ""},
      {"01000000 01000600 00000400", ""},
      {"02000000 01000600", ""},
      {"01000000 01000600 04000400 20000000 1000", ""},
      {"01000000 01000600 04000400 2000", ""},
      {"01000000 01000600 0200 0400", ""},
  };
  for (const auto& [stored, converted] : cases) {
    SCOPED_TRACE(stored);
    ExtVolume volume(kExt4, kEmptyFile);
    volume.PutHostFile("value", FromHex(stored));
    // The -r option stores the bytes as given; without it debugfs would convert the list itself.
    volume.Debugfs("ea_set -r -f value /f system.posix_acl_access");
    if (std::string_view(converted).empty()) {
      EXPECT_THROWS_CODE(BackUpEntry(volume.Root(), u"f"), FileError::Corrupted);
    } else {
      EXPECT_EQ(BackUpAttributes(volume, u"f"),
                (std::map<std::string, Bytes>{{"system.posix_acl_access", FromHex(converted)}}));
    }
  }
}

}  // namespace
