// XFS volumes that mkfs.xfs made from a prototype, read back through the driver and checked against
// the tree they were made from and against xfs_db.

#include <functional>

#include "common/text.h"
#include "file/control.h"
#include "file/filesys/posix_backup.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/filesys/backup_streams.h"
#include "support/filesys/tree.h"
#include "support/host.h"

// IsSubstring wants the part first, so the arguments are swapped here. The ASSERT form returns
// from the function it is used in, which therefore has to return void.
#define EXPECT_HAS(text, part) EXPECT_PRED_FORMAT2(testing::IsSubstring, part, text)
#define ASSERT_HAS(text, part) ASSERT_PRED_FORMAT2(testing::IsSubstring, part, text)

namespace {

// The XFS tools often lie outside an ordinary user's path. UTC makes xfs_db print the dates that
// the test of inode times compares as text.
const std::string kTools = "export PATH=$PATH:/usr/sbin:/sbin TZ=UTC; ";
// Version 5 without big timestamps, which the driver refuses.
const std::string kVersion5 = "-m bigtime=0";
// Also searched for in a variant's options to tell which version it formats, so options must
// contain this exact text.
const std::string kVersion4 = "-m crc=0";

// An image file that mkfs.xfs formatted over junk with a prototype of the tree.
class XfsVolume {
 public:
  // `extra` holds further prototype lines of the root directory.
  XfsVolume(const std::string& options, const Tree& tree, const std::string& extra = "") {
    // mkfs.xfs copies the file contents from the host, so the tree has to be on disk before it
    // runs.
    WriteHostTree(folder_ / "tree", tree);
    std::string proto = "boot\n0 0\nd--755 0 0\n";
    AddToProto(proto, tree, "");
    // The "$" closes the root directory opened in the header, which is why further lines go in
    // front of it.
    proto += extra + "$\n";
    WriteHostFile(folder_ / "proto", ToBytes(proto));
    // Blocks that formatting leaves alone hold 0xAA instead of zeros, so a driver that reads an
    // unwritten block by mistake is caught.
    WriteHostFile(image_, Bytes(kImageBytes, 0xAA));
    // The option -K keeps mkfs.xfs from discarding the blocks first, which could turn the junk
    // into zeros.
    RunChecked(kTools + "mkfs.xfs -q -K -L label " + options + " -p " + Quote(folder_ / "proto") +
               " " + Quote(image_) + " 2>&1");
    disk_ = std::make_unique<TestDisk>(image_);
  }

  // Mounts on first use and again after each change to the image, so a test sees the new state
  // instead of cached metadata. The reference, and what was opened from it, must not be used after
  // Db, SetByte, WriteBytes, Complaints or Unmount.
  rio_dir& Root() {
    if (!root_) {
      root_ = MountVolume(xfs::CreateXFSDriver, *disk_);
    }
    return *root_;
  }
  void Unmount() { root_.reset(); }
  TestDisk& Disk() { return *disk_; }

  // Runs xfs_db in expert mode with one -c for each command.
  std::string Db(const std::vector<std::string>& commands) {
    // Drops the mounted view, so that the next Root() reads what the commands leave behind.
    Unmount();
    std::string line = kTools + "xfs_db -x -f " + Quote(image_);
    // The commands share one session and run in order: a "path" chooses the inode that the
    // following ones print or write.
    for (const std::string& command : commands) {
      line += " -c " + Quote(command);
    }
    return RunChecked(line + " 2>&1");
  }

  // Sets a byte of the image, past every checksum.
  void SetByte(uint64_t offset, uint8_t value) {
    // The disk is closed as well and opened anew afterwards, so its count of requests starts
    // again.
    Unmount();
    disk_.reset();
    // Three octal digits give the byte to printf: 0xFF becomes \377 and 0x80 becomes \200.
    const char octal[] = {'\\', char('0' + (value >> 6)), char('0' + (value >> 3 & 7)),
                          char('0' + (value & 7)), 0};
    // Without conv=notrunc, dd would cut the image off behind the written byte.
    RunChecked("printf '" + std::string(octal) + "' | dd of=" + Quote(image_) +
               " bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none");
    disk_ = std::make_unique<TestDisk>(image_);
  }

  void WriteBytes(uint64_t offset, ConstByteSpan bytes) {
    Unmount();
    disk_.reset();
    // The bytes travel in a file, so their number and values need no quoting for the shell.
    WriteHostFile(folder_ / "patch", bytes);
    RunChecked("dd if=" + Quote(folder_ / "patch") + " of=" + Quote(image_) +
               " bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none");
    disk_ = std::make_unique<TestDisk>(image_);
  }

  // What `xfs_repair -n` objects to; empty for a sound volume.
  std::string Complaints() {
    Unmount();
    // A nonzero exit is an answer here, not a failed tool, hence RunTool instead of RunChecked.
    // The option -n keeps the check from repairing the image.
    const ToolResult result = RunTool(kTools + "xfs_repair -n -f " + Quote(image_) + " 2>&1");
    return result.exitCode == 0 ? "" : result.output.substr(0, 2000);
  }

 private:
  static constexpr uint64_t kImageBytes = 300 * kMiB;

  // The entries directly inside `prefix`, with their subdirectories.
  void AddToProto(std::string& proto, const Tree& tree, const std::string& prefix) {
    for (const auto& [path, entry] : tree) {
      // Takes paths one level below the prefix. For "d3/" that is "d3/entry-with-a-longer-name-0",
      // but neither "d3" itself nor a path with a further slash.
      if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) {
        continue;
      }
      const std::string name = path.substr(prefix.size());
      switch (entry.kind) {
        case EntryKind::Directory:
          proto += name + " d--755 0 0\n";
          // Children are reached only through their directory's entry, so a tree must list each
          // directory as well as the files in it.
          AddToProto(proto, tree, path + "/");
          proto += "$\n";
          break;
        case EntryKind::FileSymLink:
          // The target stands in the line itself and must be free of white space, which separates
          // the fields.
          proto += name + " l--777 0 0 " + std::string(AsText(entry.content)) + "\n";
          break;
        default:
          // Names the host copy of the file, which the constructor wrote under the same path.
          proto += name + " ---644 0 0 " + (folder_ / ("tree/" + path)) + "\n";
      }
    }
  }

  // The order matters: image_ is built from folder_, and on destruction the mounted view goes
  // before the disk, and the disk before the folder that holds the image.
  const TempDir folder_;
  const std::string image_ = folder_ / "image";
  std::unique_ptr<TestDisk> disk_;
  std::unique_ptr<rio_dir> root_;
};

// Directories of 3, 40 and 400 small files give the short form, one block and many blocks.
// Version 5 volumes get no long symbolic link, since mkfs.xfs writes those without their header.
Tree SampleTree(bool version4, bool large = false) {
  // The odd size of 300001 bytes leaves the last block partly filled, and the Chinese name is one
  // character of three bytes in UTF-8.
  Tree tree = {{"file", TreeEntry::File(RandomBytes(300'001))},
               {"empty", TreeEntry::File({})},
               {"\u4E2D", TreeEntry::File(RandomBytes(10, 3))},
               {"short", TreeEntry::SymLink(std::string(30, 's'))}};
  if (version4) {
    tree["long"] = TreeEntry::SymLink(std::string(1024, 'l'));
  }
  for (const int count : {3, 40, 400}) {
    const std::string folder = "d" + std::to_string(count);
    tree[folder] = TreeEntry::Directory();
    for (int i = 0; i < count; ++i) {
      // Sizes run from 1 to 7 bytes and contents depend on i, so that entries taken for each other
      // show up as differences.
      tree[folder + "/entry-with-a-longer-name-" + std::to_string(i)] =
          TreeEntry::File(RandomBytes(1 + i % 7, i));
    }
  }
  if (large) {
    tree["many"] = TreeEntry::Directory();
    for (int i = 0; i < 6000; ++i) {
      tree["many/" + std::to_string(i)] = TreeEntry::File(ToBytes("x"));
    }
  }
  return tree;
}

struct Variant {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique.
  const char* name;
  std::string options;
};

class XfsVariants : public testing::TestWithParam<Variant> {};

TEST_P(XfsVariants, ReadsEveryDirectoryFormWithoutWriting) {
  const bool version4 = GetParam().options.find(kVersion4) != std::string::npos;
  const Tree tree = SampleTree(version4);
  XfsVolume volume(GetParam().options, tree);
  EXPECT_EQ(Differences(ReadTree(volume.Root()), tree), "");
  FileSystemNameRequest type;
  volume.Root().IOCTL(type);
  EXPECT_EQ(type.name, u"XFS");
  EXPECT_EQ(volume.Root().GetVolumeLabel(), u"label");
  // Unmounting first brings writes that happen on closing into the count.
  volume.Unmount();
  EXPECT_EQ(volume.Disk().CountRequests(Fdisk::IoOperation::Write), 0u);
}

// Without file types in the directory entries, the kind of an entry has to come from its inode.
// The 16 KiB directory blocks span four blocks of 4 KiB each, and blocks of 1 KiB make the same
// tree need more of them.
INSTANTIATE_TEST_SUITE_P(
    , XfsVariants,
    testing::Values(Variant{"Version5", kVersion5}, Variant{"Version4", kVersion4},
                    Variant{"Version4NoFileType", kVersion4 + " -n ftype=0"},
                    Variant{"SmallBlocks", kVersion5 + " -b size=1024"},
                    Variant{"LargeDirectoryBlocks", kVersion5 + " -s size=4096 -n size=16384"},
                    Variant{"LargeInodes", kVersion5 + " -i size=2048,sparse=0"}),
    [](const auto& info) { return info.param.name; });

TEST(XfsDirectories, ManyEntriesGiveATreeOfDirectoryBlocks) {
  for (const std::string& options : {kVersion5, kVersion4}) {
    SCOPED_TRACE(options);
    const Tree tree = SampleTree(/*version4=*/false, /*large=*/true);
    XfsVolume volume(options, tree);
    // Makes sure that 6000 names really push the directory's extents into a tree; with fewer the
    // test could pass without reaching that form.
    EXPECT_HAS(volume.Db({"path /many", "p core.format"}), "core.format = 3 (btree)");
    EXPECT_EQ(Differences(ReadTree(volume.Root()), tree), "");
    // The listing keeps the order of the directory blocks.
    const std::string listing = volume.Db({"path /many", "ls"});
    size_t at = 0;
    // Opened after the last xfs_db run, which would have unmounted it.
    const auto many = volume.Root().OpenDir(u"many");
    ASSERT_NE(many, nullptr);
    int count = 0;
    // The end of the directory is an error on the iterator too, so the loop stops there as well as
    // on a failure; the count below tells the two apart.
    for (const auto entry = many->GetIterator(); !entry->HasError(); entry->Next(), ++count) {
      // The space in front and the text behind keep "1" from matching inside "11". Searching on
      // from the last hit fails for a name that comes earlier in the listing.
      const std::string name = " " + Utf16ToUtf8(entry->FileName()) + " (good)\n";
      at = listing.find(name, at);
      ASSERT_NE(at, std::string::npos) << name;
    }
    EXPECT_EQ(count, 6000);
  }
}

TEST(XfsFiles, HolesAndUnwrittenExtentsReadAsZeros) {
  // These 12293 bytes fill three blocks and five bytes of a fourth.
  const Bytes data = RandomBytes(3 * 4096 + 5);
  XfsVolume volume(kVersion5, {{"f", TreeEntry::File(data)}}, "pre r--644 0 0 1m\n");
  // The preallocated blocks still hold the junk under the volume. The four blocks of f move.
  const uint64_t sparseSize = 104 * 4096 + 100;
  // The size of 1 MiB brings the unwritten blocks of pre inside the file. The extent of f then
  // covers blocks 100 to 103, and the file ends 100 bytes into the hole behind it.
  volume.Db({"path /pre", "write core.size 1048576", "path /f", "write u3.bmx[0].startoff 100",
             "write core.size " + std::to_string(sparseSize)});
  // Shows that the edits still form a valid volume, so a failure below is the driver's.
  ASSERT_EQ(volume.Complaints(), "");

  // A driver that ignored the unwritten state would return 0xAA here.
  EXPECT_EQ(ReadVolumeFile(volume.Root(), "pre"), Bytes(kMiB, 0));
  Bytes expected(sparseSize, 0);
  CopyBytes(ByteSpan(expected).subspan(100 * 4096, data.size()), data);
  EXPECT_EQ(ReadVolumeFile(volume.Root(), "f"), expected);

  AllocationMapRequest map;
  map.length = UINT64_MAX;
  auto file = volume.Root().OpenIO(u"f", /*share=*/true);
  ASSERT_NE(file, nullptr);
  file->IOCTL(map);
  // The map counts whole blocks: 16384 bytes from offset 409600, though only 12293 of them came
  // from the original file.
  EXPECT_EQ(map.map, (AllocationMap{{100 * 4096, 4 * 4096}}));
  // An open file could still write on closing, so it goes before the count.
  file.reset();
  volume.Unmount();
  EXPECT_EQ(volume.Disk().CountRequests(Fdisk::IoOperation::Write), 0u);
}

// Sector locations of a file with a hole before, inside none and after its one extent, against
// the extent that xfs_db reports.
TEST(XfsFiles, LocationsFollowTheExtentsOfXfsDb) {
  const Bytes data = RandomBytes(4 * 4096);
  XfsVolume volume(kVersion5, {{"f", TreeEntry::File(data)}});
  const uint64_t size = 105 * 4096;
  volume.Db({"path /f", "write u3.bmx[0].startoff 100", "write core.size " + std::to_string(size)});
  ASSERT_EQ(volume.Complaints(), "");
  // Block numbers in XFS carry the allocation group in their high bits and are not positions on
  // the disk. The group and the block within it, printed as "(group/block)", give the position as
  // group * agblocks + block.
  const std::string agBlocks = volume.Db({"sb 0", "print agblocks"});
  const std::string bmap = volume.Db({"path /f", "bmap"});
  ASSERT_HAS(bmap, "data offset 100 startblock");
  ASSERT_HAS(bmap, "count 4");
  const size_t open = bmap.find('(');
  const size_t slash = bmap.find('/', open);
  const uint64_t linear =
      std::stoull(bmap.substr(open + 1)) * std::stoull(agBlocks.substr(agBlocks.find('=') + 1)) +
      std::stoull(bmap.substr(slash + 1));

  // Sectors have 512 bytes, eight to a block, and -1 stands for a hole. The count runs to the end
  // of the hole or extent: 512 bytes into block 50 there remain 50 * 8 - 1 = 399 sectors, and 1024
  // bytes into block 101 there remain 3 * 8 - 2 = 22.
  const struct {
    uint64_t offset;
    int64_t sector;
    uint64_t count;
  } cases[] = {
      {0, -1, 800},
      {50 * 4096 + 512, -1, 399},
      {100 * 4096, int64_t(linear * 8), 32},
      {101 * 4096 + 1024, int64_t((linear + 1) * 8 + 2), 22},
      {104 * 4096, -1, 8},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.offset);
    auto file = volume.Root().OpenIO(u"f", /*share=*/true);
    ASSERT_NE(file, nullptr);
    VolumeSectorRequest where;
    file->Seek(int64_t(test.offset));
    file->IOCTL(where);
    file->ThrowIfError();
    EXPECT_EQ(where.sector, test.sector);
    EXPECT_EQ(where.sectorCount, test.count);
    if (where.sector >= 0) {
      // Checks the answer against the disk itself. For the offset in block 101 the sector must
      // hold the bytes from 5120 on of the original data.
      EXPECT_EQ(volume.Disk().Peek(uint64_t(where.sector) * 512, 512),
                Bytes(data.begin() + int64_t(test.offset - 100 * 4096),
                      data.begin() + int64_t(test.offset - 100 * 4096 + 512)));
    }
  }
  // An offset inside a sector has no sector of its own, and the other two lie at and behind the
  // end of the file.
  for (const uint64_t offset : {uint64_t{100 * 4096 + 100}, size, size + 512}) {
    SCOPED_TRACE(offset);
    auto file = volume.Root().OpenIO(u"f", /*share=*/true);
    ASSERT_NE(file, nullptr);
    VolumeSectorRequest where;
    file->Seek(int64_t(offset));
    EXPECT_THROWS_CODE(
        {
          file->IOCTL(where);
          file->ThrowIfError();
        },
        FileError::EndOfFile);
  }
}

// A new volume UUID leaves the old one in the metadata, where every checked block still carries it.
TEST(XfsVolumes, ANewVolumeUuidKeepsTheMetadataReadable) {
  const Tree tree = SampleTree(/*version4=*/false);
  XfsVolume volume(kVersion5, tree);
  volume.Db({"uuid generate"});
  const std::string uuids = volume.Db({"sb 0", "print uuid meta_uuid"});
  ASSERT_HAS(uuids, "meta_uuid");
  // The search for "uuid = " would also match inside "meta_uuid = ", so it relies on uuid being
  // printed first. A UUID has 36 characters.
  EXPECT_NE(uuids.substr(uuids.find("uuid = ") + 7, 36),
            uuids.substr(uuids.find("meta_uuid = ") + 12, 36));
  ASSERT_EQ(volume.Complaints(), "");
  EXPECT_EQ(Differences(ReadTree(volume.Root()), tree), "");
}

// The extents of a realtime file lie on another device, which the volume does not carry.
TEST(XfsFiles, RealtimeDataIsRefused) {
  XfsVolume volume(kVersion4, {{"f", TreeEntry::File(RandomBytes(5000))},
                               {"g", TreeEntry::File(ToBytes("abc"))}});
  volume.Db({"path /f", "write core.realtime 1"});
  EXPECT_THROWS_CODE(ReadVolumeFile(volume.Root(), "f"), FileError::NotSupported);
  EXPECT_THROWS_CODE(BackUpEntry(volume.Root(), u"f"), FileError::NotSupported);
  // The refusal concerns one inode; its neighbour on the same volume stays readable.
  EXPECT_EQ(ReadVolumeFile(volume.Root(), "g"), ToBytes("abc"));
}

// Walks records of header, name and value that follow each other without padding. The name's size
// includes its terminating null. A map makes the comparison independent of the order in which
// attributes were stored.
std::map<std::string, Bytes> DecodeAttributes(const Bytes& item) {
  std::map<std::string, Bytes> decoded;
  for (ByteView rest(item); !rest.empty();) {
    const auto header = rest.Read<PosixExtendedAttributeHeader>();
    rest = rest.From(sizeof(header));
    const ByteView value = rest.Sub(header.nameSize, header.valueSize);
    decoded[std::string(AsText(rest.Sub(0, header.nameSize - 1)))] =
        Bytes(value.begin(), value.end());
    // The name and value were taken relative to the old position, so the step to the next record
    // comes last.
    rest = rest.From(header.nameSize + header.valueSize);
  }
  return decoded;
}

TEST(XfsBackup, DataTravelsPlainOrAsSparseBlocksWithZerosForUnwrittenExtents) {
  const Bytes full = RandomBytes(5000, 1);
  const Bytes piece = RandomBytes(4096, 2);
  XfsVolume volume(kVersion4,
                   {{"full", TreeEntry::File(full)},
                    {"piece", TreeEntry::File(piece)},
                    {"empty", TreeEntry::File({})}},
                   "pre r--644 0 0 64k\n");
  // The preallocated extent reaches past the end of its file.
  volume.Db({"path /pre", "write core.size 40000", "path /piece", "write u.bmx[0].startoff 3",
             "write core.size 20000"});
  ASSERT_EQ(volume.Complaints(), "");

  // Without data the stream of kind 2 disappears and the others remain.
  EXPECT_EQ(KindsOf(BackUpEntry(volume.Root(), u"full", BackupFlag::kNoData)),
            (std::vector{1, 6, 5}));
  const BackupStreams streams = BackUpEntry(volume.Root(), u"full");
  ASSERT_EQ(KindsOf(streams), (std::vector{1, 2, 6, 5}));
  EXPECT_EQ(streams[0].second, FromHex("00000000"));
  // The header is 20 bytes, little-endian: kind 1, attributes 0, size 0x1388 = 5000 and no name.
  // The plain data follow.
  EXPECT_EQ(streams[1].second,
            Joined({FromHex("01000000 00000000 8813000000000000 00000000"), full}));
  // The first field, 20, is the record's own length, and the last, 0x1a4, is the mode 0644 from
  // the prototype.
  EXPECT_EQ(streams[2].second, FromHex("14000000 00000000 00000000 00000000 a4010000"));
  EXPECT_EQ(BackUpEntry(volume.Root(), u"empty").at(1).second,
            FromHex("01000000 00000000 0000000000000000 00000000"));
  // The data stop at the file's size of 0x9c40 = 40000 bytes, although the preallocated extent has
  // 64 KiB.
  EXPECT_EQ(BackUpEntry(volume.Root(), u"pre").at(1).second,
            Joined({FromHex("01000000 00000000 409c000000000000 00000000"), Bytes(40000, 0)}));
  // The one block of data sits at 3 * 4096 = 0x3000, so its size field is 0x1008: 8 bytes of
  // offset and 4096 of data. The last block carries only the offset 0x4e20 = 20000, which sets the
  // end of the file behind the final hole.
  EXPECT_EQ(BackUpEntry(volume.Root(), u"piece").at(1).second,
            Joined({FromHex("01000000 08000000 0000000000000000 00000000"),
                    FromHex("09000000 08000000 0810000000000000 00000000 0030000000000000"), piece,
                    FromHex("09000000 08000000 0800000000000000 00000000 204e000000000000")}));
  // An empty name stands for the directory itself, which has no stream of kind 2 and has 0x10 as
  // its attributes.
  const BackupStreams directory = BackUpEntry(volume.Root(), u"");
  EXPECT_EQ(KindsOf(directory), (std::vector{1, 6, 5}));
  EXPECT_EQ(directory[0].second, FromHex("10000000"));
  volume.Unmount();
  EXPECT_EQ(volume.Disk().CountRequests(Fdisk::IoOperation::Write), 0u);
}

TEST(XfsBackup, AttributesComeFromTheInodeLeavesTreesAndRemoteBlocks) {
  XfsVolume volume(kVersion5 + " -b size=1024", {{"f", TreeEntry::File({})},
                                                 {"g", TreeEntry::File({})},
                                                 {"h", TreeEntry::File({})},
                                                 {"link", TreeEntry::SymLink("abc")}});
  // An access list of owner, group and others, as stored.
  const std::string acl =
      "#00000003000000010000000000060000000000040000000000040000000000200000000000040000";
  const std::string kLongName = "an-attribute-with-a-rather-long-name-";
  // The list takes 4 bytes of count and three entries of 12, hence the 40 bytes reserved before
  // its value is overwritten. It is the third attribute set, so its index is 2.
  std::vector<std::string> commands = {"path /f",
                                       "attr_set -u -v 5 small",
                                       "attr_set -s -v 3 sec",
                                       "attr_set -r -v 40 SGI_ACL_FILE",
                                       "write a.sfattr.list[2].value " + acl,
                                       "path /h",
                                       "attr_set -u -v 65536 remote"};
  // Even numbers go to g and odd ones to h, 30 each. The path is chosen anew each time because
  // attr_set works on the current inode. A value of 2000 bytes exceeds a block of 1 KiB and has to
  // live outside the leaf.
  for (int i = 0; i < 60; ++i) {
    commands.push_back(i % 2 == 0 ? "path /g" : "path /h");
    commands.push_back("attr_set -u -v 2000 " + kLongName + std::to_string(i));
  }
  volume.Db(commands);
  ASSERT_EQ(volume.Complaints(), "");
  // Both forks are trees, and their names no longer fit in one leaf.
  for (const char* name : {"/g", "/h"}) {
    EXPECT_HAS(volume.Db({std::string("path ") + name, "p core.aformat", "ablock 0",
                          "p hdr.info.hdr.magic"}),
               "core.aformat = 3 (btree)\nhdr.info.hdr.magic = 0x3ebe");
  }

  const BackupStreams local = BackUpEntry(volume.Root(), u"f");
  ASSERT_EQ(KindsOf(local), (std::vector{1, 2, 6, 7, 5}));
  // The tool fills values with the letter v. The access list comes out converted: little-endian,
  // with a version in place of the count, and with the permissions ahead of the id in each entry.
  EXPECT_EQ(DecodeAttributes(local[3].second),
            (std::map<std::string, Bytes>{
                {"user.small", ToBytes("vvvvv")},
                {"security.sec", ToBytes("vvv")},
                {"system.posix_acl_access",
                 FromHex("02000000 01000600 00000000 04000400 00000000 20000400 00000000")}}));
  for (const char16_t* name : {u"g", u"h"}) {
    const BackupStreams streams = BackUpEntry(volume.Root(), name);
    ASSERT_EQ(KindsOf(streams), (std::vector{1, 2, 6, 7, 5}));
    std::map<std::string, Bytes> expected;
    for (int i = name[0] == u'g' ? 0 : 1; i < 60; i += 2) {
      expected["user." + kLongName + std::to_string(i)] = Bytes(2000, 'v');
    }
    if (name[0] == u'h') {
      expected["user.remote"] = Bytes(65536, 'v');
    }
    EXPECT_EQ(DecodeAttributes(streams[3].second), expected);
  }
  // The record is 30 bytes long, has mode 0x1ff = 0777, and gives the length 3 before the UTF-16
  // target and its terminator.
  EXPECT_EQ(BackUpEntry(volume.Root(), u"link").at(1).second,
            FromHex("1e000000 05000000 00000000 00000000 ff010000 0300 610062006300 0000"));
}

TEST(XfsVolumes, RefusesUnknownFeaturesAndDamage) {
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> commands;
    uint64_t damagedByte = 0;  // 0 for none.
  };
  // The two damaged bytes change harmless values, so only the checksums can give them away.
  // Version 4 has no metadata checksums, so there the values themselves must be found out of
  // range.
  const Case cases[] = {
      {"big timestamps", "", {}},
      {"large extent counters", kVersion5 + " -i nrext64=1", {}},
      {"superblock label", kVersion5, {}, 108},
      // The root inode, 128, is the first of block 16.
      {"root inode owner", kVersion5, {}, 16 * 4096 + 8},
      {"allocation group log", kVersion4, {"sb 0", "write agblklog 32"}},
      {"directory block of 128 KiB", kVersion4, {"sb 0", "write dirblklog 5"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    XfsVolume volume(test.options, {{"f", TreeEntry::File(RandomBytes(10))}});
    if (!test.commands.empty()) {
      volume.Db(test.commands);
    }
    if (test.damagedByte != 0) {
      volume.SetByte(test.damagedByte, 0xFF);
    }
    try {
      // The refusal may come on mounting or while reading the tree; both happen inside the try
      // block.
      ReadTree(volume.Root());
      ADD_FAILURE() << "mounted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), static_cast<uint32_t>(FileError::Corrupted));
    }
  }
}

TEST(XfsVolumes, DamagedInodesAndAttributeChainsAreRefused) {
  const std::string kLongName = "an-attribute-with-a-rather-long-name-";
  struct Case {
    const char* name;
    std::string options;
    std::function<void(XfsVolume&)> damage;
  };
  const Case cases[] = {
      {"size of 2^63", kVersion4,
       [](XfsVolume& volume) {
         const std::string stack = volume.Db({"path /f", "stack"});
         // The size is stored big-endian at byte 56 of the inode, so 0x80 there sets its top bit.
         // Version 4 is used because no checksum would reject the inode first.
         const uint64_t inode = std::stoull(stack.substr(stack.find("byte offset ") + 12));
         volume.SetByte(inode + 56, 0x80);
       }},
      {"extent of no blocks", kVersion4,
       [](XfsVolume& volume) {
         volume.Db({"path /f", "write u.bmx[0].blockcount 0"});
       }},
      {"looping attribute leaves", kVersion5 + " -b size=1024",
       [&](XfsVolume& volume) {
         std::vector<std::string> commands = {"path /f"};
         for (int i = 0; i < 30; ++i) {
           commands.push_back("attr_set -u -v 2000 " + kLongName + std::to_string(i));
         }
         volume.Db(commands);
         // Shows that the chain is complete before it is bent; otherwise a refusal for some other
         // reason would pass for the right one.
         ASSERT_EQ(DecodeAttributes(BackUpEntry(volume.Root(), u"f").at(3).second).size(), 30u);
         // The leaves are attribute blocks 46, 72 and 47 in this order; the last leads back.
         volume.Db({"path /f", "ablock 47", "write hdr.info.hdr.forw 46"});
       }},
      // The stored count says 2 entries where the value holds 3.
      {"access list of the wrong count", kVersion5,
       [](XfsVolume& volume) {
         // A count of 2 calls for 4 + 2 * 12 = 28 bytes, but the value has 40.
         volume.Db({"path /f", "attr_set -r -v 40 SGI_ACL_FILE",
                    "write a.sfattr.list[0].value "
                    "#0000000200000001000000000006000000000004000000000004000000000020"
                    "0000000000040000"});
       }},
      {"attribute entries short of the fork's size", kVersion5,
       [](XfsVolume& volume) {
         // The header of 4 bytes and the entry of 3 + 5 + 5 really take 17, so a total of 20
         // claims three bytes that no entry covers.
         volume.Db({"path /f", "attr_set -u -v 5 small", "write a.sfattr.hdr.totsize 20"});
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    XfsVolume volume(test.options, {{"f", TreeEntry::File(RandomBytes(5000))}});
    test.damage(volume);
    try {
      // Damage to the attributes leaves the data readable, so those cases are expected to fail
      // only in the backup.
      ReadVolumeFile(volume.Root(), "f");
      BackUpEntry(volume.Root(), u"f");
      ADD_FAILURE() << "read";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), static_cast<uint32_t>(FileError::Corrupted));
    }
  }
}

TEST(XfsFiles, FlagsTravelInTheLayoutOfExtInodes) {
  XfsVolume volume(
      kVersion4, {{"f", TreeEntry::File(ToBytes("abc"))}, {"g", TreeEntry::File(ToBytes("abc"))}});
  volume.Db({"path /f", "write core.immutable 1", "write core.append 1", "write core.nodump 1"});
  InodeFlagsRequest flags;
  auto file = volume.Root().OpenIO(u"f", /*share=*/true);
  ASSERT_NE(file, nullptr);
  file->IOCTL(flags);
  file->ThrowIfError();
  // The three flags are 0x10 for immutable, 0x20 for append and 0x40 for nodump, as ext inodes
  // have them.
  EXPECT_EQ(flags.flags, 0x70u);
  file.reset();
  const BackupStreams streams = BackUpEntry(volume.Root(), u"f");
  ASSERT_EQ(KindsOf(streams), (std::vector{1, 2, 6, 5, 8}));
  EXPECT_EQ(streams[4].second, FromHex("70000000"));
  // A file without flags gets no stream of kind 8 at all.
  EXPECT_EQ(KindsOf(BackUpEntry(volume.Root(), u"g")), (std::vector{1, 2, 6, 5}));
}

// Inode times are signed seconds: those before 1970 come out as the library keeps them, wrapped
// around. xfs_db writes a time's seconds and nanoseconds as one 64-bit field, and prints its date.
TEST(XfsFiles, TimesFrom1901To2038ReadAsTheirDates) {
  struct Time {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* date;
  };
  const struct {
    const char* field;
    Time time;
    // Names the getter to call, so that one loop can pair each inode field with its accessor.
    uint64_t (i_dir::iterator::*read)();
  } cases[] = {
      {"core.mtime",
       {-631'152'000, 500'000'000, "Sun Jan  1 00:00:00 1950"},
       &i_dir::iterator::ModificationTime},
      {"core.atime", {INT32_MIN, 0, "Fri Dec 13 20:45:52 1901"}, &i_dir::iterator::AccessTime},
      {"core.ctime",
       {-1, 999'000'000, "Wed Dec 31 23:59:59 1969"},
       &i_dir::iterator::StatusChangeTime},
      {"v3.crtime",
       {INT32_MAX, 7'000'000, "Tue Jan 19 03:14:07 2038"},
       &i_dir::iterator::CreationTime},
  };
  XfsVolume volume(kVersion5, {{"f", TreeEntry::File(ToBytes("abc"))}});
  std::vector<std::string> commands = {"path /f"};
  for (const auto& test : cases) {
    // Multiplies because the seconds can be negative: -1 with 999000000 nanoseconds gives
    // -4294967296 + 999000000. The "--" in the command keeps such a number from being read as an
    // option.
    const int64_t both = test.time.seconds * (int64_t{1} << 32) + test.time.nanoseconds;
    commands.push_back("write " + std::string(test.field) + ".sec -- " + std::to_string(both));
  }
  volume.Db(commands);
  ASSERT_EQ(volume.Complaints(), "");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.field);
    const std::string printed = volume.Db({"path /f", std::string("print ") + test.field});
    // Confirms that the edit stored the intended date before the driver is judged by it.
    ASSERT_HAS(printed, std::string(test.field) + ".sec = " + test.time.date);
    ASSERT_HAS(printed,
               std::string(test.field) + ".nsec = " + std::to_string(test.time.nanoseconds));
    const auto entry = volume.Root().GetIterator(u"f");
    volume.Root().ThrowIfError();
    // Milliseconds are added to the signed seconds before the conversion: -1 s and 999 ms make -1,
    // which wraps to the largest 64-bit value.
    EXPECT_EQ(((*entry).*test.read)(),
              static_cast<uint64_t>(test.time.seconds * 1000 + test.time.nanoseconds / 1'000'000));
  }
}

// mkfs.xfs writes the remote block of a long link on version 5 without its header: this adds it.
TEST(XfsDirectories, LongLinksOfVersion5CarryCheckedHeaders) {
  const std::string target(700, 'a');
  const Tree tree = {{"long", TreeEntry::SymLink(target)}};
  XfsVolume volume(kVersion5, tree);
  const std::string map = volume.Db({"path /long", "bmap"});
  // The number is used below as a position in the image, which holds for a block in the first
  // allocation group.
  const uint64_t block = std::stoull(map.substr(map.find("startblock ") + 11));
  const std::string uuid = volume.Db({"sb 0", "p uuid"}).substr(7, 36);
  const std::string listing = volume.Db({"path /", "ls"});
  // Finds the newline in front of the link's own line; the inode number is then read from the
  // second column of that line.
  const size_t line = listing.rfind('\n', listing.find(" long (good)"));
  const std::string inode = std::to_string(std::stoull(listing.substr(line + 12)));
  // The payload moves behind the 56-byte header.
  volume.WriteBytes(block * 4096 + 700, Bytes(56, 'a'));
  // The option -d stores a value and renews the checksum, so the finished header is consistent.
  // The field bno counts sectors of 512 bytes, eight to a block.
  const std::vector<std::string> header = {"path /long",
                                           "dblock 0",
                                           "type symlink",
                                           "write -d magic 0x58534c4d",
                                           "write -d offset 0",
                                           "write -d bytes 700",
                                           "write -d uuid " + uuid,
                                           "write -d owner " + inode,
                                           "write -d bno " + std::to_string(block * 8),
                                           "write -d lsn 0"};
  volume.Db(header);
  ASSERT_EQ(volume.Complaints(), "");
  EXPECT_EQ(Differences(ReadTree(volume.Root()), tree), "");

  // The checksum is renewed here too, so the driver has to notice the wrong offset by itself.
  volume.Db({"path /long", "dblock 0", "type symlink", "write -d offset 1"});
  try {
    ReadTree(volume.Root());
    ADD_FAILURE() << "read";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), static_cast<uint32_t>(FileError::Corrupted));
  }
}

TEST(XfsBackup, AnAttributeForkOfNoExtentsHoldsNoAttributes) {
  XfsVolume volume(kVersion4, {{"f", TreeEntry::File(ToBytes("abc"))}});
  // Gives the inode an attribute fork in extent format without adding an extent. The backup must
  // then leave out the stream of kind 7 and not fail.
  volume.Db({"path /f", "write core.forkoff 10", "write core.aformat 2"});
  const BackupStreams streams = BackUpEntry(volume.Root(), u"f");
  EXPECT_EQ(KindsOf(streams), (std::vector{1, 2, 6, 5}));
}

}  // namespace
