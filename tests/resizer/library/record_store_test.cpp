/*
 * Checks the byte format of a store of numbered records, and the codec that turns a
 * PartitionInformation into such records and back. StoreOf packs a map of ids and bytes into a
 * store, Encoded returns what Encode wrote as such a map, and Decoded runs Decode on a map and
 * then Done. Expectations can thus be written as literal ids and bytes, so a changed id or stored
 * form fails here even if the writer and the reader changed together.
 */
#include "resizer/library/record_store.h"

#include <map>

#include "resizer/generic/partition_codec.h"
#include "resizer/library/errors.h"
#include "support/expect.h"

namespace resizer {
namespace {

using Records = std::map<uint32_t, Bytes>;

Bytes StoreOf(const Records& records) {
  StoreBuilder builder;
  for (const auto& [id, value] : records) {
    builder.Add(id, value, /*force=*/true);
  }
  return builder.Get();
}

Records Encoded(const PartitionInformation& partition, const StatedSizes& stated = {}) {
  StoreBuilder builder;
  Encode(partition, builder, stated);
  const Bytes store = builder.Get();
  const StoreReader reader(store);
  Records records;
  for (const auto& [id, value] : reader.Records()) {
    records[id].assign(value.begin(), value.end());
  }
  return records;
}

PartitionInformation Decoded(const Records& records) {
  const Bytes store = StoreOf(records);
  StoreReader reader(store);
  PartitionInformation partition;
  Decode(partition, reader);
  // Done throws if a record that is not optional was left unread, so each test that uses this
  // helper also checks that Decode asked for what the store holds.
  reader.Done();
  return partition;
}

TEST(RecordStore, IsWrittenSortedAndTrimmed) {
  StoreBuilder builder;
  builder.Add(0x0102, Bytes(200, 7));
  builder.AddNumber(9, 0x1200);
  builder.AddNumber(4, 0);
  builder.AddFlag(3);
  // Records are sorted by id, not by the order of adding. The length 200 takes two bytes, high
  // byte first with the top bit set: 80C8. The number 0x1200 is stored low byte first, without its
  // upper zero bytes, and record 4 is absent because its number is zero.
  Bytes expected = FromHex("0300 00  0900 02 0012  0201 80C8");
  Append(expected, Bytes(200, 7));
  EXPECT_EQ(builder.Get(), expected);
  EXPECT_EQ(builder.Size(), expected.size());
  EXPECT_EQ(StoreReader(expected).Find(0x0102)->size(), 200U);

  EXPECT_THROWS_CODE(builder.AddFlag(0x10000), ResizerError::Internal);
  EXPECT_THROWS_CODE(builder.Add(1, Bytes(0x8000, 1)), ResizerError::Internal);
  // A repeated id is accepted here; it is Get that refuses it.
  builder.AddFlag(9);
  EXPECT_THROWS_CODE(builder.Get(), ResizerError::Internal);
}

TEST(RecordStore, MalformedStoresAreCorrupt) {
  // In turn: no bytes at all, an id without a length, a repeated id, descending ids, half of a
  // two-byte length, a value one byte short, a length of 0x100 with one byte behind it, and half
  // an id after a whole record.
  for (const char* hex : {"", "0500", "050000 050000", "070000 030000", "050080", "0500 02 01",
                          "0500 8100 01", "050000 06"}) {
    const Bytes store = FromHex(hex);
    EXPECT_THROW(StoreReader{store}, CorruptImage) << hex;
  }
}

TEST(RecordStore, WhatANewerWriterAddedIsRefusedUnlessOptional) {
  // Record 1 holds 0x0201, which does not fit uint8_t, yet the refused read leaves it there for a
  // wider one. Done throws until record 40 has been asked for, but then passes with 0x9C40 still
  // unread, since that one is optional.
  const Bytes store = FromHex("0100 02 0102  2800 00  409C 01 FF");
  StoreReader reader(store);
  EXPECT_THROW(reader.GetNumber<uint8_t>(1), UnsupportedImageVersion);
  EXPECT_EQ(reader.GetNumber<uint32_t>(1), 0x0201U);
  EXPECT_EQ(reader.GetNumber<uint64_t>(2), 0U);
  EXPECT_THROW(reader.Done(), UnsupportedImageVersion);
  EXPECT_TRUE(reader.GetFlag(40));
  reader.Done();
}

TEST(Transpond, EqualsATranspositionIntoASecondBuffer) {
  std::vector<std::pair<size_t, size_t>> shapes = {{12, 5003}, {4099, 20}};
  for (size_t shape = 0; shape < 34 * 34; ++shape) {
    shapes.emplace_back(shape / 34, shape % 34);
  }
  for (const auto& [columns, rows] : shapes) {
    Bytes matrix = RandomBytes(columns * rows);
    Bytes expected(matrix.size());
    for (size_t i = 0; i < matrix.size(); ++i) {
      // Byte i lies in row i / columns and column i % columns. With 3 columns and 2 rows, byte 4
      // is in row 1 and column 1, so it goes to 1 * 2 + 1 = 3.
      expected[i % columns * rows + i / columns] = matrix[i];
    }
    Transpond(matrix, columns, rows);
    ASSERT_EQ(matrix, expected) << columns << " x " << rows;
  }
}

TEST(PartitionCodec, EachFieldHasItsOwnRecord) {
  // Each number equals the id of its record.
  PartitionInformation partition{.sectorSize = 2,
                                 .startSector = 17,
                                 .partitionSectors = 18,
                                 .fsType = FSType::NTFS,
                                 .conditionFlags = 0x48,
                                 .fsSectors = 19,
                                 .sectorsPerBlock = 3,
                                 .blockCount = 20,
                                 .freeBlocks = 21,
                                 .reservedSectors = 22,
                                 .featureMask = 0x20210,
                                 .sectorsPerFat = 27,
                                 .fatCount = 28,
                                 .rootDirectorySectors = 29,
                                 .rootEntryCount = 30,
                                 .fileRecordBytes = 31,
                                 .mftRecordCount = 32,
                                 .value33 = 33,
                                 .volumeLabel = u"\xCB",
                                 .volumeId = {35},
                                 .informationComplete = true,
                                 .fileBytes = 36,
                                 .badBlocks = 37,
                                 .unusedFileRecords = 38,
                                 .fileCount = 39,
                                 .directoryCount = 40,
                                 .extraHardLinks = 41,
                                 .values42To46 = {42, 43, 44, 45, 46},
                                 .logFileClusters = 47,
                                 .value48 = 48,
                                 .ntfs = {{102}, {108, 109, 110, 111, 112, 113, 100}, true},
                                 .fat = {{54}, 55},
                                 .jfs = {153, 154},
                                 .ext = {49, 51, true, true},
                                 .hfs = {194, {216, 217, 218}, {219, 220, 221}}};
  // The partition fills the fields of several file systems at once, but only the records of its
  // own type may be written: as FAT32 it gives 54 and 55 and none of the NTFS records.
  const struct {
    FSType type;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> numbers;
  } cases[] = {
      {FSType::NTFS, {13, 53}, {100, 102, 108, 109, 110, 111, 112, 113}},
      {FSType::FAT32, {15}, {54, 55}},
      {FSType::ReiserFS, {10, 138}, {}},
      {FSType::JFS, {132}, {153, 154}},
      {FSType::Ext3, {12, 50, 231}, {49, 51}},
      {FSType::HFSX, {213}, {194, 216, 217, 218, 219, 220, 221}},
      {FSType::BitLocker, {248}, {}},
  };
  for (auto [type, flags, numbers] : cases) {
    flags.insert(flags.end(), {95, 104, 92, 114, 245});
    numbers.insert(numbers.end(), {2,  3,  17, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32, 33,
                                   35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 203});
    Records expected;
    for (const uint8_t id : flags) {
      expected[id] = {};
    }
    for (const uint8_t id : numbers) {
      expected[id] = {id};
    }
    partition.fsType = type;
    // This ties Encode to the literal ids. The next check sends the same records through Decode,
    // so two ids exchanged there are found as well.
    EXPECT_EQ(Encoded(partition), expected) << FSTypeName(type);
    EXPECT_EQ(Encoded(Decoded(expected)), expected) << FSTypeName(type);
  }
}

TEST(PartitionCodec, FatCountsAreBytePlanesAndAbsentFieldsHaveDefaults) {
  const Records records =
      Encoded({.partitionSectors = 90, .fsType = FSType::FAT16, .fat = {{0x0201, 0x0403}}});
  // The eight counts are stored as their low bytes, 01 03 and six zeros, then their second bytes,
  // 02 04; the zeros that would follow are trimmed.
  EXPECT_EQ(records,
            (Records{{8, {}}, {14, {}}, {18, {90}}, {54, FromHex("0103000000000000 0204")}}));
  const PartitionInformation loaded = Decoded(records);
  EXPECT_EQ(loaded.fat.usedClusters, (std::array<uint32_t, 8>{0x0201, 0x0403}));
  EXPECT_EQ(loaded.sectorsPerBlock, 1U);
  EXPECT_EQ(loaded.fsSectors, 90U);
  EXPECT_EQ(loaded.declaredSectors, 90U);
  EXPECT_FALSE(loaded.informationComplete);
}

TEST(PartitionCodec, AnyStatusLoadsAsAFailure) {
  const auto reloaded = [](const Common::Error& status) {
    return Decoded(Encoded({.status = status})).status;
  };
  EXPECT_EQ(reloaded(DiskFull()).Message(), u"Disk is full.");
  EXPECT_CODE(reloaded(Common::Error({}, 0x7000C)), ResizerError::Internal);
  EXPECT_CODE(reloaded(Common::Error({}, 0x102002)), ResizerError::Internal);
  EXPECT_OK(reloaded({}));
}

TEST(PartitionCodec, ReadsWhatOlderWritersStored) {
  const auto label = [](uint32_t typeRecord, std::string_view stored) {
    return Decoded({{typeRecord, {}}, {34, ToBytes(stored)}, {5, {1}}, {91, {}}}).volumeLabel;
  };
  // The FAT label is cut to 11 characters, which drops the X; its zero byte becomes a space and
  // the trailing spaces go.
  EXPECT_EQ(label(14, std::string_view("A\0B        X", 12)), u"A B");
  EXPECT_EQ(label(224, "caf\xC3\xA9"), u"caf\xE9");
  EXPECT_EQ(label(16, "swap"), u"");
  EXPECT_EQ(Decoded({{13, {}}, {34, {'a', 0, 0x34, 0x12}}, {102, {}}}).volumeLabel, u"a\x1234");
  EXPECT_EQ(Decoded({{244, {}}}).fsType, FSType::BitLocker);
  // Alone, record 243 is a file system type; beside type record 224 it is feature bit 17.
  EXPECT_EQ(Decoded({{243, {}}}).fsType, FSType::VinumVM);
  EXPECT_EQ(Decoded({{224, {}}, {243, {}}}).featureMask, 1U << 17);

  using Counts = std::array<uint64_t, 8>;
  EXPECT_EQ(Decoded({{13, {}}, {102, FromHex("09000000 05000000 03")}}).ntfs.requiredClusters,
            (Counts{9, 5, 3}));
  // 100 clusters, less a log of 10 and an MFT bitmap of 2.
  const PartitionInformation oldest =
      Decoded({{13, {}}, {2, {0, 2}}, {3, {16}}, {32, {1, 0, 1}}, {47, {10}}, {52, {100}}});
  // Records 2 and 3 make clusters of 16 * 512 = 8192 bytes. Record 32 is 0x010001, or 65537 file
  // records, whose bitmap of one bit each needs 8193 bytes and so 2 clusters: 100 - 10 - 2 = 88.
  EXPECT_EQ(oldest.ntfs.requiredClusters, (Counts{88, 88, 88, 88}));
  EXPECT_FALSE(oldest.informationComplete);
}

// A list is written again whole when a point is added: a record without the file system's sectors
// or its block size stays without them, unless they were found anew.
TEST(PartitionCodec, WritesAgainOnlyTheSizesThatItsSourceStatedOrThatChanged) {
  const Bytes store = StoreOf({{14, {}}, {18, {90}}, {20, {50}}});
  StoreReader reader(store);
  PartitionInformation partition;
  const StatedSizes stated = Decode(partition, reader);
  EXPECT_FALSE(stated.fsSectors);
  EXPECT_FALSE(stated.sectorsPerBlock);
  Records records = Encoded(partition, stated);
  EXPECT_FALSE(records.contains(19));
  EXPECT_FALSE(records.contains(3));
  partition.fsSectors = 80;
  partition.sectorsPerBlock = 2;
  records = Encoded(partition, stated);
  EXPECT_EQ(records[19], Bytes{80});
  EXPECT_EQ(records[3], Bytes{2});
}

TEST(PartitionCodec, RefusesWhatItCannotUnderstand) {
  // The NTFS cases are older stores whose required clusters must be computed. A log of 10 leaves
  // nothing of 10 clusters; without a sector size, or with zero sectors per cluster, there is no
  // cluster size; and 0x80000000 sectors of 512 bytes make 2^40, more than 32 bits hold.
  const std::pair<Records, ResizerError> cases[] = {
      {{{2, {1}}}, ResizerError::UnsupportedImageVersion},
      {{{9, {}}, {23, {1}}}, ResizerError::UnsupportedImageVersion},
      {{{9, {}}, {203, Bytes(511, 1)}}, ResizerError::UnsupportedImageVersion},
      {{{13, {}}, {2, {0, 2}}, {47, {10}}, {52, {10}}}, ResizerError::CorruptImage},
      {{{13, {}}, {32, {1}}, {52, {10}}}, ResizerError::CorruptImage},
      {{{13, {}}, {2, {0, 2}}, {3, {}}, {52, {10}}}, ResizerError::CorruptImage},
      {{{13, {}}, {2, {0, 2}}, {3, {0, 0, 0, 0x80}}, {52, {10}}}, ResizerError::CorruptImage},
  };
  for (const auto& bad : cases) {
    EXPECT_THROWS_CODE(Decoded(bad.first), bad.second) << ToHex(StoreOf(bad.first));
  }
  EXPECT_THROWS_CODE(Encoded({.fsType = FSType{23}}), ResizerError::Internal);
}

TEST(PartitionCodec, SharedFieldsHaveTheirStoredForms) {
  StoreBuilder builder;
  EncodeUnicodeName(1, u"x\x0179z", builder);
  EncodeCompression(0, builder);
  EncodePartitionTableStyle(3, builder);
  EncodePSType(64, builder);
  const Bytes store = builder.Get();
  // The name is its count of units, 3, then the low bytes 78 79 7A and the high bytes 00 01, with
  // the last 00 trimmed. Each other value is a flag whose id alone tells it.
  EXPECT_EQ(store, FromHex("0100 06 03 78797A 0001  630000 800000 ED0000"));
  StoreReader reader(store);
  EXPECT_THROW(DecodeUnicodeName(1, reader, 2), CorruptImage);
  EXPECT_EQ(DecodeUnicodeName(1, reader), u"x\x0179z");
  EXPECT_EQ(DecodeCompression(reader), 0U);
  EXPECT_EQ(DecodePartitionTableStyle(reader), 3U);
  EXPECT_EQ(DecodePSType(reader), 64U);

  for (const char* hex : {"0100 03 03 7879", "0100 06 02 7879 010203"}) {
    const Bytes bad = FromHex(hex);
    StoreReader badReader(bad);
    EXPECT_THROW(DecodeUnicodeName(1, badReader), CorruptImage) << hex;
  }
  EXPECT_THROWS_CODE(EncodePSType(3, builder), ResizerError::Internal);
  EXPECT_THROWS_CODE(EncodePSType(128, builder), ResizerError::Internal);
  EXPECT_THROWS_CODE(EncodeCompression(13, builder), ResizerError::Internal);
}

}  // namespace
}  // namespace resizer
