/*
 * Fixes the stored forms behind a mounted archive: the parameter record, the changes file's name,
 * the mounted item and the changes file itself. A changes file starts with the parameter record,
 * takes written sectors after it, and is sealed with a table of regions and a trailer. The fixture
 * puts a redirector over a source disk and such a file in memory, so a test can close it, inspect
 * or damage the bytes, and open them again.
 */
#include "common/byte_view.h"
#include "common/text.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/changes_file_name.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/memory_file.h"

namespace Kernel::KovDivedir::Mount {
namespace {

using Fdisk::IoOperation;

// Numbers are little-endian, and each string follows its length in 16-bit units. The strings end
// at byte 46, and 18 zero bytes fill the record up to the 64 that its second field states.
TEST(ParameterRecord, HasItsStoredFormAndReadsBack) {
  const ArchiveSpec spec{{u"a", u"\u0416c"}, u"L", 3, 0x100000004};
  MemoryFile file;
  ArchiveParameters(spec).WriteParameters(file, 7);
  EXPECT_EQ(file.Data(), FromHex("56535441 40000000 07000000 02000000 0300000000000000 "
                                 "0400000001000000 0100 4c00 0100 6100 0200 16046300" +
                                 std::string(36, '0')));
  uint32_t volumeId = 0;
  EXPECT_EQ(ArchiveParameters(file, volumeId).GetParameters(), spec);
  EXPECT_EQ(volumeId, 7u);

  // Each pair is an offset and the byte put there. A size of 65 exceeds the file, and 33 ends
  // inside the first string's length. Setting byte 40 to 12 makes the last string run from 42 to
  // 66, two bytes past the record.
  const std::pair<size_t, uint8_t> damages[] = {{0, 'X'}, {4, 65},    {4, 33},  {7, 0x80},
                                                {12, 16}, {15, 0x80}, {32, 16}, {40, 12}};
  for (const auto& [offset, value] : damages) {
    MemoryFile damaged(file.Data());
    damaged.Data()[offset] = value;
    EXPECT_THROWS_CODE(ArchiveParameters(damaged, volumeId), MountError::BadParameterRecord)
        << offset;
  }
  // One unit more than a 16-bit length can state; it is the writing that refuses it.
  const ArchiveParameters tooLong({{std::u16string(65536, u'x')}});
  EXPECT_THROWS_CODE(tooLong.WriteParameters(file, 1), MountError::BadParameterRecord);
}

// One name of the system holds 255 UTF-16 units on Windows and 255 UTF-8 bytes under Wine. The
// mounted item's name, five characters longer than the changes file's, must fit both.
TEST(ChangesFileName, IsTheArchivesUnlessTheMountedItemsNameWouldNotFitOneName) {
  // With ".1.mount" and the five further characters, 242 makes exactly 255 and stays whole, while
  // 243 is cut. Cutting leaves 255 - 5 - 8 - 17 = 225 bytes of the base, the 17 being "~" and
  // sixteen digits; a longer id leaves fewer.
  const std::u16string ascii242(242, u'a');
  const std::u16string ascii243(243, u'a');
  const std::u16string cyrillic = std::u16string(120, u'\u0416') + u".kov";
  std::u16string emoji;
  for (int i = 0; i < 60; ++i) {
    emoji += u"\U0001F600";
  }
  emoji += u".kov";
  // The digest is the start of the SHA-256 of the base name's UTF-16 units, as sha256sum gives it.
  const auto digest = [](const std::u16string& name) {
    // A trailing newline would change the hash, hence printf; the one that cut adds is stripped at
    // the end.
    return Utf8ToUtf16(RunChecked("printf %s " + Quote(Utf16ToUtf8(name)) +
                                  " | iconv -f utf-8 -t utf-16le | sha256sum | cut -c1-16 | "
                                  "tr -d '\\n'"));
  };
  const struct {
    std::u16string base;
    uint32_t id;
    std::u16string expected;
  } cases[] = {
      {u"arch.kov", 7, u"arch.kov.7.mount"},
      {u"", 1, u".1.mount"},
      {ascii242, 1, ascii242 + u".1.mount"},
      {ascii242, 10, ascii242.substr(0, 224) + u"~" + digest(ascii242) + u".10.mount"},
      {ascii243, 1, ascii243.substr(0, 225) + u"~" + digest(ascii243) + u".1.mount"},
      {std::u16string(255, u'b'), 4294967295,
       std::u16string(216, u'b') + u"~" + digest(std::u16string(255, u'b')) + u".4294967295.mount"},
      // Two bytes a letter: 112 of them fill 224 of the 225 bytes left.
      {cyrillic, 1, cyrillic.substr(0, 112) + u"~" + digest(cyrillic) + u".1.mount"},
      // A character above U+FFFF takes four bytes and is never cut in half.
      {emoji, 1, emoji.substr(0, 112) + u"~" + digest(emoji) + u".1.mount"},
  };
  for (const auto& [base, id, expected] : cases) {
    SCOPED_TRACE(Utf16ToUtf8(base));
    const std::u16string name = ChangesFileName(base, id);
    EXPECT_EQ(name, expected);
    EXPECT_LE(Utf16ToUtf8(MountedItemPath(name)).size(), 255u);
  }
  // Names that differ only past the cut stay apart.
  EXPECT_NE(ChangesFileName(ascii243 + u"x.kov", 1), ChangesFileName(ascii243 + u"y.kov", 1));
}

TEST(MountedItem, ReadsBackAndNothingElsePassesForIt) {
  const std::string strid = "\\archpit(00112233445566778899AABBCCDDEEFF)\\relindex(1)";
  MemoryFile file;
  WriteMountedItem(file, strid);
  EXPECT_EQ(file.Data().size(), 96u);
  EXPECT_EQ(ReadMountedItem(file), strid);

  // The magic, the length, the checksum, the string id, and a file that ends early.
  for (const size_t offset : {0, 4, 8, 16}) {
    MemoryFile damaged(file.Data());
    // Flipping a bit changes the byte whatever it held, so no case can pass by writing the same
    // value back.
    damaged.Data()[offset] ^= 0x40;
    EXPECT_EQ(ReadMountedItem(damaged), std::nullopt) << offset;
  }
  MemoryFile cut(Bytes(file.Data().begin(), file.Data().end() - 1));
  EXPECT_EQ(ReadMountedItem(cut), std::nullopt);
  EXPECT_THROWS_CODE(WriteMountedItem(file, std::string(85, 'x')), MountError::BadParameterRecord);
}

class ChangesFile : public testing::Test {
 protected:
  static constexpr uint64_t kSector = 512;
  // The source is ten sectors shorter than the mounted disk, so reads past its end are covered
  // too.
  static constexpr uint64_t kSourceSectors = 90;
  static constexpr uint64_t kSectors = 100;
  static constexpr uint64_t kRecordSize = 64;

  ChangesFile() { ArchiveParameters(ArchiveSpec()).WriteParameters(file_, 1); }

  template <class Redirector>
  std::unique_ptr<Redirector> Open() {
    // The redirector owns its source disk and gets its own handle to the file, so file_ still
    // shows the contents once the redirector is gone.
    return std::make_unique<Redirector>(std::make_unique<TestDisk>(source_), file_.Reopen(),
                                        kSectors);
  }

  const Bytes source_ = RandomBytes(kSourceSectors * kSector);
  MemoryFile file_;
};

TEST_F(ChangesFile, BehavesLikeAFlatDiskAcrossSealsAndReopenings) {
  TestRandom random(1);
  Bytes model = source_;
  // The ten sectors beyond the source start as zeros, which is what the disk must return for them.
  model.resize(kSectors * kSector);
  std::unique_ptr<SimpleDiskRedirector> disk = Open<SimpleDiskRedirectorToCreate>();
  for (int step = 0; step < 400; ++step) {
    const uint64_t first = random.Below(kSectors + 1);
    const uint64_t count = std::min(random.Below(step % 10 == 0 ? 9 : 40), kSectors - first);
    const ByteSpan range = ByteSpan(model).subspan(first * kSector, count * kSector);
    if (step % 10 == 0) {
      // The range is a view into the model, so filling it updates the model and supplies the data
      // to write.
      random.Fill(range);
      ASSERT_OK(disk->WriteSectors(first, range));
    } else if (random.Below(20) == 0) {
      // The old redirector must be gone before the next opens, as its destruction seals the file.
      // Assigning alone would open the new one first.
      disk.reset();
      disk = Open<ExistingSimpleDiskRedirector>();
    } else {
      // The filler exposes bytes that a read leaves untouched, even where zeros are expected.
      Bytes read(range.size(), 0xEE);
      ASSERT_OK(disk->ReadSectors(first, read));
      ASSERT_TRUE(EqualBytes(read, range)) << step;
    }
  }
  EXPECT_CODE(disk->WriteSectors(kSectors - 1, Bytes(2 * kSector)), FileError::EndOfFile);
  // The end of this range wraps around to 1, so a plain sum would take it for a valid one.
  EXPECT_CODE(disk->WriteSectors(UINT64_MAX, Bytes(2 * kSector)), FileError::EndOfFile);
}

TEST_F(ChangesFile, GapsBecomeRegionsOfTheirOwnInASortedTable) {
  {
    const auto disk = Open<SimpleDiskRedirectorToCreate>();
    ASSERT_OK(disk->WriteSectors(10, Bytes(2 * kSector)));
    ASSERT_OK(disk->WriteSectors(5, Bytes(10 * kSector)));
  }
  // Sectors 10 and 11 keep their place at 0x40 and are overwritten there. The gaps 5 to 9 and 12
  // to 14 are appended at 0x440 and 0xe40. The trailer holds the file's whole size, 5184 + 72 + 16
  // = 5272 or 0x1498, then the table's 72 bytes and the sector size.
  EXPECT_EQ(ToHex(ConstByteSpan(file_.Data()).subspan(kRecordSize + 10 * kSector)),
            ToHex(FromHex("0500000000000000 0500000000000000 4004000000000000"
                          "0a00000000000000 0200000000000000 4000000000000000"
                          "0c00000000000000 0300000000000000 400e000000000000"
                          "9814000000000000 48000000 00020000")));
  Fdisk::SectorRegions changed = {{0, 1}};
  // Regions are clipped to sectors 7 to 12 and added after what the list already holds.
  EXPECT_OK(Open<Dll::ChangedRegionAccessor>()->GetChangedSectors("", {7, 6}, changed));
  EXPECT_EQ(changed, (Fdisk::SectorRegions{{0, 1}, {7, 3}, {10, 2}, {12, 1}}));
}

TEST_F(ChangesFile, IsSealedSoundlyAfterAnAppendThatFailedHalfway) {
  const auto disk = Open<SimpleDiskRedirectorToCreate>();
  EXPECT_FALSE(disk->WasWritten());
  // Room for one sector and part of the second, so the append breaks off midway.
  file_.Content().capacity = kRecordSize + 700;
  EXPECT_CODE(disk->WriteSectors(0, Bytes(2 * kSector)), FileError::Write);
  EXPECT_OK(disk->IoOp(IoOperation::Flush, 0, nullptr, 0));
  // A write that landed nowhere still counts.
  EXPECT_TRUE(disk->WasWritten());
  // The first redirector is still alive, so the flush alone must have left a readable file,
  // without a region for the failed data.
  EXPECT_EQ(Open<ExistingSimpleDiskRedirector>()->FindOverlappingRegion(0, kSectors), nullptr);
}

TEST_F(ChangesFile, ATableThatWouldMisplaceDataIsRefused) {
  constexpr uint64_t kData = kRecordSize;
  // Builds a file by hand: the record, four sectors of data, the table and its trailer. Entries
  // come in threes: first sector, sector count, offset in the file. The resize also cuts off the
  // previous call's table.
  const auto open = [&](std::vector<uint64_t> entries, uint32_t sectorSize = kSector) {
    Bytes& bytes = file_.Data();
    bytes.resize(kData + 4 * kSector);
    Append(bytes, ElementBytes(entries));
    Append(bytes, AsBytes(uint64_t{bytes.size() + 16}));
    Append(bytes, AsBytes(std::array{static_cast<uint32_t>(8 * entries.size()), sectorSize}));
    return ErrorThrownBy([&] { Open<ExistingSimpleDiskRedirector>(); });
  };
  // An empty region, a repeated first sector and a remainder are passed over.
  EXPECT_OK(open({96, 4, kData, 500, 0, 0, 96, 50, 0, 1234}));
  EXPECT_CODE(open({}, 4096), FileError::Corrupted);
  // In turn: a region ending at sector 101 of 100, one whose end wraps around, data running a byte
  // into the table, data starting inside the record, and two regions sharing sector 5.
  EXPECT_CODE(open({97, 4, kData}), FileError::Corrupted);
  EXPECT_CODE(open({UINT64_MAX, 2, kData}), FileError::Corrupted);
  EXPECT_CODE(open({0, 4, kData + 1}), FileError::Corrupted);
  EXPECT_CODE(open({0, 1, kData - 1}), FileError::Corrupted);
  EXPECT_CODE(open({5, 1, kData, 4, 2, kData + kSector}), FileError::Corrupted);
  file_.Data().pop_back();
  EXPECT_THROWS_CODE(Open<ExistingSimpleDiskRedirector>(), FileError::Corrupted);
}

}  // namespace
}  // namespace Kernel::KovDivedir::Mount
