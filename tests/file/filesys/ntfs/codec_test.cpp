// The parts of the driver that need no volume.
#include <optional>

#include "../fake_driver.h"
#include "file/filesys/ntfs/cluster_store.h"
#include "file/filesys/ntfs/geometry.h"
#include "file/filesys/ntfs/reparse_data.h"
#include "file/filesys/ntfs/run_list.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "file/filesys/ntfs/xpress_decompressor.h"
#include "formats/ntfs/boot_sector.h"
#include "formats/ntfs/fixups.h"
#include "formats/ntfs/security.h"
#include "test_volume.h"

namespace ntfs {
namespace {

TEST(NtfsFixups, ProtectionRoundTripsSkipsZeroAndNoticesATornBlock) {
  Bytes record = RandomBytes(1024);
  MutableByteView(record).WriteBytes(4, FromHex("2a00 0300"));
  MutableByteView(record).WriteBytes(42, FromHex("ffff"));
  const Bytes original = record;
  PatchRecord(record);
  for (const size_t offset : {42, 510, 1022})
    EXPECT_EQ(ByteView(record).Read<le16>(offset), 1);

  Bytes torn = record;
  torn[1022] = 2;
  EXPECT_FALSE(TryUnpatchRecord(torn, 42));
  EXPECT_FALSE(TryUnpatchRecord(record, 44));
  UnpatchRecord(record, 42);
  EXPECT_TRUE(EqualBytes(ByteView(record).From(48), ByteView(original).From(48)));

  MutableByteView(record).Write(4, le16(506));  // The array would reach the block's last word.
  EXPECT_FALSE(TryPatchRecord(record));
}

// A positive code counts clusters, a negative one -n gives 2^n bytes. Records and blocks that are
// smaller than a sector, or larger than their update sequence array can cover, are refused.
TEST(NtfsBootSector, RecordAndBlockSizesAreWholeSectorsUpTo64KiB) {
  const struct {
    uint32_t sectorSize;
    int8_t code;
    std::optional<uint32_t> size;
  } cases[] = {
      {512, -9, 512},
      {512, -10, 1024},
      {512, -16, 65536},
      {512, 1, 4096},
      {512, 16, 65536},
      {512, 17, std::nullopt},
      {512, -8, std::nullopt},
      {512, -17, std::nullopt},
      {512, 0, std::nullopt},
      {512, -128, std::nullopt},
      {4096, -12, 4096},
      {4096, 2, 65536},
      {4096, -10, std::nullopt},
      {4096, -11, std::nullopt},
      {4096, 3, std::nullopt},
  };
  for (const auto& [sectorSize, code, size] : cases) {
    BootSector boot{.oemId = kOemId,
                    .sectorsPerCluster = 8,
                    .totalSectors = uint64_t{1} << 20,
                    .mftCluster = 4,
                    .mftMirrorCluster = 8,
                    .clustersPerFileRecord = code,
                    .clustersPerIndexBlock = code,
                    .endMarker = kBootEndMarker};
    Bytes sector(sectorSize);
    CopyBytes(sector, AsBytes(boot));
    if (!size) {
      EXPECT_THROWS_CODE(ParseBootSector(sector, sectorSize, 1 << 20), FileError::Corrupted)
          << sectorSize << " " << int{code};
      continue;
    }
    const Geometry geometry = ParseBootSector(sector, sectorSize, 1 << 20);
    EXPECT_EQ(geometry.fileRecordSize, *size) << sectorSize << " " << int{code};
    EXPECT_EQ(geometry.indexBlockSize, *size) << sectorSize << " " << int{code};
  }
}

TEST(NtfsRunList, DecodesEncodesAndSplits) {
  // A run, a hole, a run before the first one whose length needs two bytes, and a distant run.
  const Bytes pairs = FromHex("21 18 3406  01 05  12 8000 9c  51 01 0000008000  00");
  RunList runs;
  runs.Decode(pairs, 158, kRunNumberLimit);
  const std::vector<ntfs::Run> expected = {
      {0x634, 0, 24}, {kHoleLcn, 24, 5}, {0x5d0, 29, 128}, {0x800005d0, 157, 1}};
  EXPECT_TRUE(std::ranges::equal(runs.Runs(), expected));
  EXPECT_EQ(runs.Encode(0, 158), pairs);
  EXPECT_EQ(runs.Encode(30, 40), FromHex("21 0a d105 00"));
  EXPECT_EQ(runs.FittingEndVcn(0, 10), 29u);
  EXPECT_EQ(runs.FittingEndVcn(0, 11), 157u);

  const std::vector<Extent> released = runs.Split(20);
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released.back().first, 0x634u + 20);
  EXPECT_EQ(released.back().count, 4u);
  runs.Append({0x634 + 20, 2});
  runs.Append({0x634 + 23, 1});
  EXPECT_EQ(runs.Encode(0, 23), FromHex("21 16 3406  11 01 17  00"));

  // A distance that the decoder would refuse is never written.
  RunList far;
  far.Append({0x10, 1});
  far.Append({0x10 + kRunNumberLimit, 1});
  EXPECT_EQ(far.Encode(0, 1), FromHex("11 01 10 00"));
  EXPECT_THROWS_CODE(far.Encode(0, 2), FileError::NotSupported);
  far.Split(1);
  far.Append({0x10 + kRunNumberLimit - 1, 1});
  EXPECT_EQ(far.Encode(0, 2), FromHex("11 01 10  51 01 ffffffff00 00"));
}

TEST(NtfsRunList, RefusesMalformedPairs) {
  for (const char* pairs :
       {"", "11 01 05", "10 05 00", "11 00 05 00", "11 80 05 00", "11 01 ff 00",
        "51 01 0000000001 00", "61 01 050000000000 00", "21 01 e803 00", "11 02 05 00", "00"}) {
    EXPECT_THROWS_CODE(RunList().Decode(FromHex(pairs), 1, 1000), FileError::Corrupted) << pairs;
  }
}

// Code lengths for the given symbols, then the bit stream.
Bytes XpressChunk(std::initializer_list<std::pair<int, int>> lengths, std::string_view stream) {
  Bytes chunk(256);
  for (const auto& [symbol, length] : lengths)
    chunk[symbol / 2] |= length << (symbol % 2 * 4);
  return Joined({chunk, FromHex(stream)});
}

TEST(NtfsXpress, DecodesEveryFormOfMatchLength) {
  // The bits 0 and 1: the letter, then a match at offset 1.
  const struct {
    int matchSymbol;
    const char* stream;
    size_t length;
  } cases[] = {{256 + 7, "0040 0000 abcd", 10},
               {256 + 15, "0040 0000 00", 18},
               {256 + 15, "0040 0000 fe", 272},
               {256 + 15, "0040 0000 ff e803", 1003}};
  for (const auto& [matchSymbol, stream, length] : cases) {
    Bytes output(1 + length);
    XpressDecompression::DecompressImpl(XpressChunk({{'x', 1}, {matchSymbol, 1}}, stream), output);
    EXPECT_EQ(output, Bytes(1 + length, 'x'));
  }
}

TEST(NtfsXpress, RefusesDamagedChunks) {
  const Bytes chunks[] = {
      Bytes(255),
      XpressChunk({}, "0000 0000"),
      XpressChunk({{'x', 1}}, "0000 0000 0000 0000"),                 // An incomplete code.
      XpressChunk({{'x', 1}, {'y', 1}, {'z', 1}}, "0000 0000 0000"),  // Too many codes.
      XpressChunk({{'x', 1}, {'y', 1}}, "0000 0000"),                 // The bits run out.
      XpressChunk({{'x', 1}, {256, 1}}, "0080 0000 0000 0000"),       // A match before any byte.
      XpressChunk({{'x', 1}, {271, 1}}, "0040 0000 20"),              // A match past the end.
  };
  for (const Bytes& chunk : chunks) {
    Bytes output(40);
    EXPECT_THROWS_CODE(XpressDecompression::DecompressImpl(chunk, output), FileError::Corrupted)
        << &chunk - chunks;
  }
}

// A rollback brings back every byte that was in use when its transaction began, however often and
// at whatever depth it was written since; clusters that were free are neither read nor restored.
TEST(NtfsClusterStore, ARollbackRestoresWhatWasInUseAndNeverReadsWhatWasFree) {
  constexpr uint32_t kCluster = 4096;
  FakeVolume volume;
  FakeWindowsDriver driver(volume);
  ClusterStore store(driver,
                     {.sectorSize = 512,
                      .sectorsPerCluster = 8,
                      .clusterSize = kCluster,
                      .totalSectors = 8 * 8,
                      .clusterCount = 8},
                     [] {});
  const auto content = [&](uint64_t position, uint64_t size) {
    Bytes bytes(size);
    store.Read(position, bytes);
    return bytes;
  };
  const auto fill = [](uint64_t size, uint8_t value) { return Bytes(size, value); };
  store.Write(0, fill(3 * kCluster, 0x11));

  {
    Transaction outer(store);
    store.Write(100, fill(50, 0x22));
    store.Write(120, fill(50, 0x33));
    store.Write(kCluster, fill(kCluster, 0x99));
    {
      Transaction inner(store);
      store.Write(130, fill(10, 0x44));
      inner.Commit();
    }
    {
      Transaction failed(store);
      store.Write(kCluster, fill(kCluster, 0x55));
      store.Write(kCluster + 100, fill(10, 0x66));
    }
    EXPECT_EQ(content(kCluster, kCluster), fill(kCluster, 0x99));
    EXPECT_EQ(content(130, 10), fill(10, 0x44));

    // Cluster 2 was in use, so taking it again after freeing it keeps it undoable.
    store.Freed(2, 1);
    store.Allocated(2, 1);
    store.Write(2 * kCluster + 8, fill(8, 0x77));
    store.Allocated(5, 2);
    store.Write(5 * kCluster + 8, fill(8, 0x77));
    EXPECT_EQ(content(5 * kCluster, 16), Joined({fill(8, 0), fill(8, 0x77)}));
  }
  EXPECT_EQ(content(0, 3 * kCluster), fill(3 * kCluster, 0x11));
  for (const TestDisk::Request& request : volume.disk.Requests()) {
    const uint64_t first = 5 * 8 + kFakeStart;
    EXPECT_FALSE(request.operation == Fdisk::IoOperation::Read &&
                 request.firstSector < first + 16 && first < request.firstSector + request.count)
        << request.firstSector;
  }
}

TEST(NtfsSecurity, HashRotatesAndIgnoresAPartialWord) {
  EXPECT_EQ(SecurityHash(FromHex("01000000 02000000 ffff")), 10u);
  EXPECT_EQ(SecurityHash(FromHex("00000080 00000000")), 4u);
}

TEST(NtfsSecurity, ChildrenInheritByTheFlagsOfEachEntry) {
  // Owner and group share their bytes, and the last entry claims to be empty.
  const Bytes parent = FromHex(
      "01000480 14000000 14000000 00000000 20000000  010100000000000512000000  0200300006000000"
      "00030800 0a000000  00110800 0b000000  00060800 0c000000  00050800 0d000000  00030000 "
      "00000000");
  EXPECT_EQ(ToHex(InheritSecurity(parent, /*isDirectory=*/true).value()),
            ToHex(FromHex("01000480 34000000 40000000 00000000 14000000  0200200003000000"
                          "00030800 0a000000  00110800 0b000000  00000800 0c000000"
                          "010100000000000512000000 010100000000000512000000 00000000")));
  EXPECT_EQ(
      ToHex(ByteView(InheritSecurity(parent, /*isDirectory=*/false).value()).Sub(20, 32)),
      ToHex(FromHex("0200200003000000 00000800 0a000000 00000800 0b000000 00000800 0d000000")));

  // With everything inherited, the two copies of the SID make the child longer than its parent.
  const Bytes tight =
      FromHex("01000080 14000000 14000000 00000000 00000000 010100000000000512000000");
  EXPECT_EQ(InheritSecurity(tight, false).value().size(), tight.size() + 12);
  EXPECT_FALSE(InheritSecurity(ByteView(tight).Sub(0, 20), false));

  EXPECT_EQ(
      ToHex(DefaultSecurityDescriptor()),
      ToHex(FromHex("01000480 14000000 24000000 00000000 30000000"
                    "01020000000000052000000020020000 010100000000000512000000 0200340002000000"
                    "00001400 ff011f00 010100000000000512000000"
                    "00001800 ff011f00 01020000000000052000000020020000")));
}

TEST(NtfsReparseData, TargetsBecomeWin32Paths) {
  EXPECT_EQ(ParseLinkTarget(MakeJunctionData(u"D:\\data")), u"D:\\data");
  EXPECT_EQ(ParseLinkTarget(MakeJunctionData(u"d:")), u"d:\\");
  EXPECT_EQ(ParseLinkTarget(MakeJunctionData(u"Volume{1}\\")), u"\\\\?\\Volume{1}\\");
  EXPECT_EQ(ParseLinkTarget(FromHex("0c0000a0 1000 0000 0000 0400 0000 0000 01000000 6100 6200")),
            u"ab");
  EXPECT_THROWS_CODE(
      ParseLinkTarget(FromHex("0c0000a0 1000 0000 0000 0400 0000 0000 00000000 6100 6200")),
      FileError::Open);
  EXPECT_THROWS_CODE(
      ParseLinkTarget(FromHex("0c0000a0 1000 0000 0200 0400 0000 0000 01000000 6100 6200")),
      FileError::Corrupted);
}

}  // namespace
}  // namespace ntfs
