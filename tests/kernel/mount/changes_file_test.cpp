#include "common/byte_view.h"
#include "kernel/win/kov_divedir/mount/archive_parameters.h"
#include "kernel/win/kov_divedir/mount/mount_error.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/memory_file.h"

namespace Kernel::KovDivedir::Mount {
namespace {

using Fdisk::IoOperation;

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

  const std::pair<size_t, uint8_t> damages[] = {{0, 'X'}, {4, 65},    {4, 33},  {7, 0x80},
                                                {12, 16}, {15, 0x80}, {32, 16}, {40, 12}};
  for (const auto& [offset, value] : damages) {
    MemoryFile damaged(file.Data());
    damaged.Data()[offset] = value;
    EXPECT_THROWS_CODE(ArchiveParameters(damaged, volumeId), MountError::BadParameterRecord)
        << offset;
  }
  const ArchiveParameters tooLong({{std::u16string(65536, u'x')}});
  EXPECT_THROWS_CODE(tooLong.WriteParameters(file, 1), MountError::BadParameterRecord);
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
  static constexpr uint64_t kSourceSectors = 90;
  static constexpr uint64_t kSectors = 100;
  static constexpr uint64_t kRecordSize = 64;

  ChangesFile() { ArchiveParameters(ArchiveSpec()).WriteParameters(file_, 1); }

  template <class Redirector>
  std::unique_ptr<Redirector> Open() {
    return std::make_unique<Redirector>(std::make_unique<TestDisk>(source_), file_.Reopen(),
                                        kSectors);
  }

  const Bytes source_ = RandomBytes(kSourceSectors * kSector);
  MemoryFile file_;
};

TEST_F(ChangesFile, BehavesLikeAFlatDiskAcrossSealsAndReopenings) {
  TestRandom random(1);
  Bytes model = source_;
  model.resize(kSectors * kSector);
  std::unique_ptr<SimpleDiskRedirector> disk = Open<SimpleDiskRedirectorToCreate>();
  for (int step = 0; step < 400; ++step) {
    const uint64_t first = random.Below(kSectors + 1);
    const uint64_t count = std::min(random.Below(step % 10 == 0 ? 9 : 40), kSectors - first);
    const ByteSpan range = ByteSpan(model).subspan(first * kSector, count * kSector);
    if (step % 10 == 0) {
      random.Fill(range);
      ASSERT_OK(disk->WriteSectors(first, range));
    } else if (random.Below(20) == 0) {
      disk.reset();
      disk = Open<ExistingSimpleDiskRedirector>();
    } else {
      Bytes read(range.size(), 0xEE);
      ASSERT_OK(disk->ReadSectors(first, read));
      ASSERT_TRUE(EqualBytes(read, range)) << step;
    }
  }
  EXPECT_CODE(disk->WriteSectors(kSectors - 1, Bytes(2 * kSector)), FileError::EndOfFile);
  EXPECT_CODE(disk->WriteSectors(UINT64_MAX, Bytes(2 * kSector)), FileError::EndOfFile);
}

TEST_F(ChangesFile, GapsBecomeRegionsOfTheirOwnInASortedTable) {
  {
    const auto disk = Open<SimpleDiskRedirectorToCreate>();
    ASSERT_OK(disk->WriteSectors(10, Bytes(2 * kSector)));
    ASSERT_OK(disk->WriteSectors(5, Bytes(10 * kSector)));
  }
  EXPECT_EQ(ToHex(ConstByteSpan(file_.Data()).subspan(kRecordSize + 10 * kSector)),
            ToHex(FromHex("0500000000000000 0500000000000000 4004000000000000"
                          "0a00000000000000 0200000000000000 4000000000000000"
                          "0c00000000000000 0300000000000000 400e000000000000"
                          "9814000000000000 48000000 00020000")));
  Fdisk::SectorRegions changed = {{0, 1}};
  EXPECT_OK(Open<Dll::ChangedRegionAccessor>()->GetChangedSectors("", {7, 6}, changed));
  EXPECT_EQ(changed, (Fdisk::SectorRegions{{0, 1}, {7, 3}, {10, 2}, {12, 1}}));
}

TEST_F(ChangesFile, IsSealedSoundlyAfterAnAppendThatFailedHalfway) {
  const auto disk = Open<SimpleDiskRedirectorToCreate>();
  EXPECT_FALSE(disk->WasWritten());
  file_.Content().capacity = kRecordSize + 700;
  EXPECT_CODE(disk->WriteSectors(0, Bytes(2 * kSector)), FileError::Write);
  EXPECT_OK(disk->IoOp(IoOperation::Flush, 0, nullptr, 0));
  // A write that landed nowhere still counts.
  EXPECT_TRUE(disk->WasWritten());
  EXPECT_EQ(Open<ExistingSimpleDiskRedirector>()->FindOverlappingRegion(0, kSectors), nullptr);
}

TEST_F(ChangesFile, ATableThatWouldMisplaceDataIsRefused) {
  constexpr uint64_t kData = kRecordSize;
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
