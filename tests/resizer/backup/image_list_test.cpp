/*
 * Builds images in memory, reads them back and checks the item list, the descriptions and chunk
 * maps behind it, the trailer and the encryption. A test adds items to a writer and calls
 * SaveImageList, which puts the list and trailer into the file; the result is opened with
 * OpenImage or handed to a Python script as a second reading. An encrypted image shows its items
 * after SetPassword. Damaged input is put together from hex and must end in a definite error code.
 */
#include "backup/crypt/encrypted_file.h"
#include "common/byte_view.h"
#include "common/checksum.h"
#include "common/md5.h"
#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/imglist_codec.h"
#include "resizer/backup/imglist_reader.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/image/made_archive.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

using DataType = StreamWrapper::DataType;

// Returns what the script printed; -B keeps Python from leaving bytecode files in the source tree.
std::string RunOracle(const std::string& arguments) {
  return RunChecked("python3 -B " + Quote(SourcePath("tests/oracle/kov_image.py")) + " " +
                    arguments);
}

Crypto::EncryptionParameters WithPassword(Crypto::Algorithm algorithm) {
  return {.algorithm = algorithm, .recipients = {{{}, u"secret"}}};
}

// Reads and writes one list, as the image builder does.
class Appender : public ImageListReader, public ImageListWriter {
 public:
  // The old list is loaded first, then the writing stream is set to the end of the file, so that
  // new data and the next list go behind the bytes already there and the earlier list stays
  // readable.
  explicit Appender(MemoryFile& file) : ImageListReader(file.Reopen()), ImageListWriter(file) {
    LoadImageList();
    Stream().Restart(file.SeekEnd(0));
  }

 private:
  // Both halves need the key: the reader to decrypt the list that is there, the writer to encrypt
  // what it appends.
  void InitEncryption(ConstByteSpan key) override {
    ImageListReader::InitEncryption(key);
    ImageListWriter::InitEncryption(key);
  }
};

// The footer comes last and gives the size of the store right before it, so a reader works
// backwards: footer, store, then the list that the store points to.
Bytes WithTrailer(Bytes archive, const StoreBuilder& store) {
  Append(archive, store.Get());
  Append(archive,
         AsBytes(TrailerFooter{static_cast<uint32_t>(store.Size()), TrailerFooter::kMagic}));
  return archive;
}

// The list lies at position 0. A claimedSize of 0 means the true size, so a claim of zero bytes
// cannot be made here.
Bytes WithList(const Bytes& list, uint64_t claimedSize = 0) {
  return WithTrailer(list,
                     EncodeTrailer({.itemList = {0, claimedSize ? claimedSize : list.size()}}));
}

TEST(ImageList, IsStoredAsTheSecondReadingExpects) {
  MemoryFile file;
  TestImageWriter writer(file);
  writer.AddPointInTimeItem(0, kNoTimeZoneBias, u"Bäckup 日本", PointKind::Edited, {1});
  // The members become a bit set, which does not keep their order: 0 and 3 give 0x09 in the first
  // byte, 9 gives 0x02 in the second, hence 161=0902.
  writer.AddVolumeGroupItem({.members = {9, 0, 3}});
  // Sizes set on the returned item after it was added still reach the file, because the list is
  // written in SaveImageList.
  writer.AddPointInTimeItem(5, -60, u"", PointKind::LateDifferential, {2})
      .As<PointInTime>()
      ->sizes = {7, 8, 9};
  // The file holds a count, not the last sector: 2,097,151 + 1 is 0x200000, stored low byte first
  // as 18=000020.
  writer.AddHardDiskItem({.lastSector = 2'097'151, .geometry = {63, 254}, .kind = 12}, {3, 4});
  writer.AddExtraFileItem({u"xyz", 6}, {});
  PartitionInformation information;
  information.informationComplete = true;
  VolumeDescription volume = {.value107 = 0, .scheme = 32};
  // The numbers are stored in columns, all low bytes first, then all second bytes, with zeros at
  // the end left out. So 3, 7 and 0x0A0B become 03 07 0b, then 00 00 0a; 0x0102 and 4 become 02
  // 04, then 01, and the final 00 is dropped.
  volume.extentTable = {0, {{0x0102, {{1, 2, 3}}}, {4, {{5, 6, 7}, {8, 9, 0x0A0B}}}}};
  writer.AddPartitionItem(information, volume, {.filterBitmap = {1, 2}, .extraStore = {3, 4}});
  writer.SetName(u"first");
  writer.SaveImageList();

  const TempDir folder;
  WriteHostFile(folder / "image", file.Data());
  // The expected text shows this size as a single byte, so the list built above must stay below
  // 256 bytes.
  const auto listSize = static_cast<uint8_t>(writer.Trailer().itemList.size);
  EXPECT_EQ(RunOracle("list " + Quote(folder / "image")),
            "96= 97=92d0714fe3bbc5c020fb4cd43f8b 136=01 160=01 211=\n"
            "105= 161=0902\n"
            "96=05 136=79 160=02 211= 32768=09 32769=07 32775=08 32780=\n"
            "0=03 1=04 18=000020 72= 74=3f 75=fe 32793=\n"
            "18=06 233= 234=0378797a\n"
            "9= 107= 167= 187=02 188=020401 189=0102 190=010508 191=020609 192=03070b00000a 204=01 "
            "205=02 32781=03 32782=04\n"
            "1=" +
                ToHex(AsBytes(listSize)) + " 97=b6b9c2c3c4 32768=09 32769=07 32775=08\n");
}

// Its length says how much each chunk holds, so a chunk that holds less is damage, whatever its
// place in the file.
TEST(ExtraFile, AChunkThatHoldsLessThanTheLengthSaysIsCorrupt) {
  // Eleven bytes in chunks of 8 need 8 and 3, but the last chunk holds only 2. The first round
  // also has just 7 in the first chunk; the second round fills it, so that the last chunk alone is
  // at fault.
  for (const std::string_view first : {"1234567", "12345678"}) {
    SCOPED_TRACE(first);
    MemoryFile file;
    TestImageWriter writer(file);
    writer.AddPoint();
    const auto compressor = CreateCompressor(compression::kStored);
    ExtraFileChunkMap map = {.chunkSize = 8, .compression = compression::kStored};
    for (const std::string_view chunk : {first, std::string_view("ab")}) {
      const Region stored = writer.Put(compressor->Process(ElementBytes(chunk)));
      map.entries.push_back({stored.position, static_cast<uint32_t>(stored.size)});
    }
    writer.AddExtraFileItem({u"notes", 11}, writer.Put(map.Encode(*compressor)));
    writer.SaveImageList();

    const auto reader = OpenImage(file.Reopen());
    const auto notes = reader->OpenExtraFile(1);
    ASSERT_TRUE(notes);
    Bytes content(11);
    uint64_t done = 0;
    // Read does not throw here; the error is kept until TakeError fetches it.
    notes->Read(content, done);
    EXPECT_CODE(notes->TakeError(), ResizerError::CorruptImage);
    EXPECT_CODE(reader->CheckArchive(nullptr, nullptr), ResizerError::CorruptImage);
  }
}

// The processors that state a file system's sectors from its blocks: NTFS adds the backup boot
// sector where it follows the last cluster, FAT what lies before its first cluster. Another count
// is damage; the sectors of other types are not checked against their blocks.
TEST(StatedSizes, AFileSystemIsItsBlocksAndWhatItsProcessorAddsToThem) {
  struct Case {
    FSType type;
    uint32_t sectorsPerBlock;
    uint64_t blocks;
    uint64_t sectors;
    bool sound;
  };
  // Seven NTFS blocks of 8 sectors are 56, or 57 with the backup boot sector, so 55 and 58 are
  // refused. FAT16 needs 7 + 57 = 64, FAT32 16 + 6 * 8 = 64. The counts 263, 0x4007 and 0x139 have
  // the same low byte as the sound 7 and 57, so a comparison that lost the high bits would accept
  // them. Ext4 passes although 9 * 8 is 72.
  const Case cases[] = {
      {FSType::None, 1, 64, 64, true},      {FSType::None, 1, 64, 60, false},
      {FSType::NTFS, 8, 8, 64, true},       {FSType::NTFS, 8, 7, 57, true},
      {FSType::NTFS, 8, 7, 56, true},       {FSType::NTFS, 8, 7, 58, false},
      {FSType::NTFS, 8, 7, 55, false},      {FSType::NTFS, 8, 263, 57, false},
      {FSType::NTFS, 8, 0x4007, 57, false}, {FSType::NTFS, 8, 7, 41, false},
      {FSType::FAT16, 1, 57, 64, true},     {FSType::FAT16, 1, 57, 63, false},
      {FSType::FAT16, 1, 56, 64, false},    {FSType::FAT16, 1, 0x139, 64, false},
      {FSType::FAT32, 8, 6, 64, true},      {FSType::FAT32, 8, 5, 64, false},
      {FSType::FAT32, 8, 6, 56, false},     {FSType::Ext4, 8, 9, 64, true},
  };
  TestDisk disk(64);
  disk.Poke(0, RandomBytes(64 * 512, 'n'));
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(FSTypeName(test.type)) + ": " + std::to_string(test.blocks) +
                 " blocks, " + std::to_string(test.sectors) + " sectors");
    TestPartition partition(disk);
    PartitionInformation& record = partition.information;
    record.fsType = test.type;
    record.sectorsPerBlock = test.sectorsPerBlock;
    record.blockCount = test.blocks;
    record.fsSectors = test.sectors;
    // FAT16 puts 7 sectors before its first cluster, FAT32 16 (its root is a cluster chain).
    record.reservedSectors = test.type == FSType::FAT32 ? 8 : 1;
    // For FAT16 this makes 1 + 2 * 1 + 4 = 7 sectors before the clusters. For FAT32 it makes 8 + 2
    // * 4 = 16; the 4 root directory sectors are set there too and must not be counted.
    record.fatCount = 2;
    record.sectorsPerFat = test.type == FSType::FAT32 ? 4 : 1;
    record.rootDirectorySectors = 4;
    MemoryFile file;
    TestImageWriter writer(file);
    writer.AddPoint();
    writer.AddPartition(partition);
    writer.SaveImageList();

    const auto reader = OpenImage(file.Reopen());
    if (test.sound) {
      // Copied sector by sector, the partition reads whole.
      EXPECT_EQ(ReadPartition(*reader, 1), disk.Content());
      EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
    } else {
      EXPECT_THROWS_CODE(ReadPartition(*reader, 1), ResizerError::CorruptImage);
      EXPECT_CODE(reader->CheckArchive(nullptr, nullptr), ResizerError::CorruptImage);
    }
  }
}

TEST(ImageList, EncodedChunkMapsAreReadByTheSecondReading) {
  // The 3 sectors missing from the first 32 KiB are made up by the firstSectorOffset of 3 below.
  // Counted from the start of that layout, each run of one filler therefore begins at a multiple
  // of 32 KiB. One run is all zeros, and two runs that do not touch are equal.
  Bytes content = CompressibleBytes(32 * kKiB - 3 * 512);
  for (const uint8_t filler : {1, 0, 2, 1}) {
    content.resize(content.size() + 32 * kKiB, filler);
  }
  TestDisk disk(content);
  for (const uint32_t id : {compression::kStored, compression::kFastZip}) {
    MemoryFile file;
    TestImageWriter writer(file);
    TestPartition partition(disk);
    partition.geometry.firstSectorOffset = 3;
    partition.geometry.compression = id;
    writer.AddPartition(partition);
    writer.SaveImageList();
    const TempDir folder;
    WriteHostFile(folder / "image", file.Data());
    RunOracle("extract " + Quote(folder / "image") + " 1 " + Quote(folder / "raw"));
    // Compared inside EXPECT_TRUE so that a failure does not print the whole content.
    EXPECT_TRUE(ReadHostFile(folder / "raw") == content);
  }
}

TEST(ImageList, DiskAndFileMapsLoadAsEncoded) {
  const auto compressor = CreateCompressor(compression::kStored);
  // The entries are not in ascending order and one value needs more than 32 bits; loading must
  // keep both the order and the full width.
  const DiskChunkMap disk = {512, 4, compression::kStored, {{9, 5, 1}, {2, 3, uint64_t{1} << 40}}};
  MemoryFile diskFile(disk.Encode(*compressor));
  EXPECT_EQ(DiskChunkMap::Load(diskFile, {0, diskFile.Size()}).entries, disk.entries);
  const ExtraFileChunkMap extra = {100, compression::kStored, {{9, 5}, {2, 3}}};
  MemoryFile extraFile(extra.Encode(*compressor));
  EXPECT_EQ(ExtraFileChunkMap::Load(extraFile, {0, extraFile.Size()}).entries, extra.entries);
}

template <typename Description>
Description Reloaded(const Description& description) {
  StoreBuilder builder;
  Encode(description, builder);
  const Bytes bytes = builder.Get();
  StoreReader store(bytes);
  // Starts from the defaults, so a field that Encode leaves out comes back right only if it had
  // its default value.
  Description loaded;
  Decode(loaded, store);
  store.Done();
  return loaded;
}

TEST(ItemDescriptions, EverySchemeKeepsItsFields) {
  const ExtentTable table = {1, {{2, {}}, {3, {{uint64_t{1} << 60, 5, 6}, {7, 8, 9}}}}};
  const VolumeDescription volumes[] = {
      {.sectorBySector = true,
       .hideMode = 2,
       .values61To68 = {0, 1},
       .values69To71 = {0, 9, 0xFFFF},
       .id = {5},
       .name = u"Том"},
      {.scheme = 4, .texts = {std::string(32, 'a'), "b"}},
      {.scheme = 8, .gptName = std::u16string(36, u'é'), .gptId = {1}, .gptAttributes = 1ull << 63},
      {.scheme = 16, .ldmType = 8, .ldmState = 3, .ldmFlags = 0x400000, .extentTable = table},
      {.scheme = 64, .texts = {"a", std::string(255, 'b')}, .extentTable = table}};
  for (const VolumeDescription& volume : volumes) {
    EXPECT_EQ(Reloaded(volume), volume) << volume.scheme;
  }
  const VolumeGroupDescription group = {3, {1, 64}, 32, {}, {}, {"a", "b"}};
  EXPECT_EQ(Reloaded(group), group);

  // Compared field by field because the text does not come back whole: of 70 characters, 63
  // remain.
  const HardDiskDescription disk = Reloaded(HardDiskDescription{
      .value76 = 0, .kind = 18, .text88 = std::string(70, 'x'), .state = 2, .name32789 = u"n"});
  EXPECT_EQ(std::tuple(disk.value76, disk.kind, disk.text88.size(), disk.state, disk.name32789),
            std::tuple(0, 18u, 63u, 2u, u"n"));
}

TEST(ImageList, AnItemThatCouldNotBeLoadedIsNotWritten) {
  const ExtentTable::Extent extent = {UINT64_MAX, UINT64_MAX, UINT32_MAX};
  // Makes one table entry with `count` equal extents. With every bit set, 4000 extents take 8 + 8
  // + 4 bytes each, 80,000 in all. The 32,768 extents of zeros hold next to no data but reach the
  // count of 2^15 that loading refuses.
  const auto volumeWith = [](size_t count, ExtentTable::Extent value) {
    return PartitionItem{{{.scheme = 32, .extentTable = {0, {{0, std::vector(count, value)}}}}, {}},
                         {}};
  };
  for (const ImageItem::Content& item : std::vector<ImageItem::Content>{
           volumeWith(4000, extent), volumeWith(32768, {}),
           PartitionItem{{{.hideMode = 3}, {}}, {}}, HardDiskItem{{.geometry = {0, 0}}, {}}}) {
    MemoryFile file;
    TestImageWriter writer(file);
    // An empty list fails for a reason of its own; the point added next rules that out, so the
    // item under test must be what fails the second save.
    EXPECT_THROWS_CODE(writer.SaveImageList(), ResizerError::NothingToBackup);
    writer.AddPoint();
    writer.AddItem(item);
    EXPECT_THROWS_CODE(writer.SaveImageList(), ResizerError::Internal);
    // The refusal comes before the first write, so no part of the list is left in the file.
    EXPECT_TRUE(file.Data().empty());
  }
}

TEST(ImageList, DamageGivesItsError) {
  // The item's length comes first and counts its own two bytes: 2 + 3 = 5. The remaining three
  // bytes are one field: a two-byte number, 0x60, and a one-byte length of 0.
  const Bytes point = FromHex("0500 600000");
  Bytes badMagic = WithList(point);
  // The footer ends in its magic number, so this changes the last byte of that.
  badMagic.back() ^= 1;
  // The fourth case has a footer that claims a store of 2 bytes where only 1 precedes it. The
  // lists 0100 and 0600 give an item length below the two bytes of the length itself, and one byte
  // more than there is. The two counts of 0x80000000 add up to 2^32, which would wrap to 0 in 32
  // bits.
  const std::pair<Bytes, ResizerError> cases[] = {
      {{}, ResizerError::CorruptImage},
      {Bytes(5), ResizerError::CorruptImage},
      {badMagic, ResizerError::CorruptImage},
      {FromHex("00 02000000 2b8ae194"), ResizerError::CorruptImage},
      {WithList(point, uint64_t{1} << 50), ResizerError::CorruptImage},
      {WithList(point, UINT64_MAX), ResizerError::CorruptImage},
      {WithList(FromHex("0100")), ResizerError::CorruptImage},
      {WithList(FromHex("0600 600000")), ResizerError::CorruptImage},
      // Extent tables of 2^15 entries, and of two entries whose counts add up to 2^32.
      {WithList(FromHex("0d00 090000 a70000 bb00020080")), ResizerError::CorruptImage},
      {WithList(FromHex("1700 090000 a70000 bb000102 bd0008 0000000000008080")),
       ResizerError::CorruptImage},
      {WithList(FromHex("0800 600000 007000")), ResizerError::UnsupportedImageVersion},
      {WithList(FromHex("0800 600000 c60000 0500 600000")), ResizerError::UnsupportedImageVersion}};
  // The undamaged list opens, so the errors below come from the damage and not from how the
  // archives are put together.
  EXPECT_EQ(OpenImage(std::make_unique<MemoryFile>(WithList(point)))->GetItemCount(), 1u);
  for (const auto& [archive, code] : cases) {
    EXPECT_THROWS_CODE(OpenImage(std::make_unique<MemoryFile>(archive)), code) << ToHex(archive);
  }
  EXPECT_THROWS_CODE(OpenImage(nullptr), ResizerError::ReadError);
}

TEST(EncryptedImage, OpensWithItsPasswordAndTakesFurtherPoints) {
  const Bytes content = CompressibleBytes(100 * 512);
  TestDisk disk(content);
  for (const auto algorithm :
       {Crypto::Algorithm::PasswordCheck, Crypto::Algorithm::Aes256, Crypto::Algorithm::Gost}) {
    MemoryFile file;
    TestImageWriter writer(file);
    writer.GenerateEncryptionKey(WithPassword(algorithm));
    const uint64_t headerEnd = writer.WriteEncryptionHeader();
    EXPECT_EQ(headerEnd, file.Data().size());
    TestPartition partition(disk);
    // Stored without compression, readable content appears in the file byte for byte, so the
    // search below tells whether it was encrypted.
    partition.geometry.compression = compression::kStored;
    writer.AddPartition(partition);
    writer.SaveImageList();
    const bool isReadable =
        AsText(file.Data()).find(AsText(content).substr(0, 50)) != std::string::npos;
    EXPECT_EQ(isReadable, algorithm == Crypto::Algorithm::PasswordCheck);
    EXPECT_TRUE(OpenImage(file.Reopen())->LastPitHasFlaggedPartition());

    // Names of every length make the list end at every offset in a cipher block.
    Appender appender(file);
    ASSERT_OK(Crypto::SetPassword(appender, u"secret"));
    // The end of the first save is kept because a list can be read as of any such position: opened
    // there, the reader finds the 2 items of that time and none of the 17 points that follow.
    const uint64_t firstEnd = appender.GetEndPosition();
    for (uint8_t i = 1; i <= 17; ++i) {
      appender.AddPointInTimeItem(i, 0, std::u16string(i, u'n'), PointKind::Differential, {i});
      appender.SaveImageList();
    }
    ImageListReader earlier(appender, firstEnd);
    earlier.LoadImageList();
    EXPECT_EQ(earlier.ItemCount(), 2u);

    const auto reader = OpenImage(file.Reopen());
    // Before the password is set the items are hidden, but the time and kind of the last point can
    // already be read.
    EXPECT_EQ(reader->GetItemCount(), 0u);
    EXPECT_EQ(reader->GetLastPitTime(), 17u);
    EXPECT_EQ(reader->GetLastPitKind(), PointKind::Differential);
    // A wrong password and a key of the wrong length are refused, and the image stays locked, as
    // IsEncrypted shows; it turns false once the right password is set.
    EXPECT_CODE(Crypto::SetPassword(*reader, u"wrong"), FileError::WrongPassword);
    EXPECT_CODE(reader->SetRecoveredKey(Bytes(3, 1)), ResizerError::EncryptionFailed);
    EXPECT_TRUE(reader->IsEncrypted());
    ASSERT_OK(Crypto::SetPassword(*reader, u"secret"));
    EXPECT_FALSE(reader->IsEncrypted());
    // The 2 items of the first save and the 17 points appended to it.
    EXPECT_EQ(reader->GetItemCount(), 19u);
    EXPECT_TRUE(ReadPartition(*reader, 1) == content);
  }
}

TEST(EncryptedImage, AnExistingImageKeepsItsKey) {
  MemoryFile file(WithList(FromHex("0500 600000")));
  Appender appender(file);
  // With the stream back at 0, its position no longer shows that an image exists; the refusal must
  // come from the list that was loaded.
  appender.Stream().Restart(0);
  EXPECT_THROWS_CODE(appender.GenerateEncryptionKey(WithPassword(Crypto::Algorithm::Aes128)),
                     ResizerError::Internal);
}

TEST(EncryptedImage, APasswordCheckMayEndInZeros) {
  Md5CryptRecord check{};
  TestRandom random(1);
  // Draws salts until the digest ends in a zero byte, about one in 256. Zeros at the end of a
  // field are not stored, so the record comes back shorter than its structure and the reader has
  // to fill it up. The fixed seed gives the same salt in each run.
  do {
    random.Fill(check.salt);
    Md5Crypt(check, ToBytes("secret"));
  } while (check.digest.back() != 0);
  Bytes descriptor = {0};
  Append(descriptor, AsBytes(check));
  const Bytes list = FromHex("0500 600000");
  for (const bool isOld : {false, true}) {
    StoreBuilder trailer = EncodeTrailer({.itemList = {0, list.size()}});
    // Field 201 holds a leading byte before the check record, the old field 98 the record alone;
    // subspan(isOld) skips that byte when isOld is 1.
    trailer.Add(isOld ? 98 : 201, ConstByteSpan(descriptor).subspan(isOld));
    const auto reader = OpenImage(std::make_unique<MemoryFile>(WithTrailer(list, trailer)));
    EXPECT_TRUE(reader->IsEncrypted());
    EXPECT_OK(Crypto::SetPassword(*reader, u"secret"));
    EXPECT_EQ(reader->GetItemCount(), 1u);
  }
}

// A block larger than the whole map cache, too.
TEST(EncryptedImage, TreeBlocksAreDecryptedOneByOne) {
  const Bytes sector = RandomBytes(512);
  const auto reader = OpenImage(
      std::make_unique<MemoryFile>(MakeEncryptedBlockMappedArchive(512 * kKiB, sector, u"secret")));
  ASSERT_OK(Crypto::SetPassword(*reader, u"secret"));
  // The partition reads as one sector of zeros followed by the sector handed to the builder.
  Bytes expected(512);
  Append(expected, sector);
  EXPECT_EQ(ReadPartition(*reader, 1), expected);
}

TEST(StreamWrapper, AgreesOnPaddingAndAnnouncesEachKindOfDataOnce) {
  MemoryFile file;
  std::string types;
  bool pads = true;
  file.onControl = [&](MemoryFile& self, ControlRequest& request) {
    if (auto* announced = request.As<backupmedia::DataTypeRequest>()) {
      types += std::to_string(static_cast<int>(announced->type));
    }
    auto* padding = request.As<backupmedia::WritePaddingRequest>();
    if (padding == nullptr || !pads) {
      return false;
    }
    // The medium really inserts its 5 bytes into the file and reports them, so that the stream can
    // move its own position along.
    self.Data().resize(self.Seek(padding->position + 5));
    padding->inserted = 5;
    padding->askAgain = true;
    return true;
  };
  StreamWrapper stream(file);
  const Bytes data(16, 1);
  // Data is refused until WritePadding has asked the medium for its padding.
  EXPECT_THROWS_CODE(stream.Write(data, DataType::Metadata), ResizerError::Internal);
  stream.WritePadding();
  EXPECT_EQ(stream.Write(data, DataType::Metadata), (Region{5, 16}));
  stream.Write(data, DataType::Metadata);
  stream.SetAlignment(64);
  stream.WritePadding();
  EXPECT_EQ(stream.GetPosition(), 64u);
  // The two writes end at 5 + 16 + 16 = 37. The medium then inserts 5 more, and the stream fills
  // 22 bytes from 42 up to 64. Its total counts 16 + 16 + 22 = 54 and leaves out both paddings of
  // the medium.
  EXPECT_EQ(stream.GetTotalWritten(), 59u - 5);
  EXPECT_EQ(types, "10");
  pads = false;
  EXPECT_THROWS_CODE(stream.WritePadding(), ResizerError::WriteError);
  EXPECT_TRUE(stream.MultipleFlushSupported());

  // From position 64 only 10 of the 16 bytes fit. The write fails, yet the position moves to 74,
  // past the part that was written.
  file.Content().capacity = 74;
  EXPECT_THROWS_CODE(stream.Write(data, DataType::PartitionData), ResizerError::DiskFull);
  EXPECT_EQ(stream.GetPosition(), 74u);
}

TEST(ImageList, EveryFailedWriteOrFlushFailsTheSave) {
  // Each round makes a later file operation fail. The loop ends with the first save that finishes
  // before its n-th operation, which leaves `tripped` false; so each operation of a save has
  // failed once by then. A failed save must not move the end position from 0.
  for (uint64_t n = 1;; ++n) {
    MemoryFile file;
    TestImageWriter writer(file);
    writer.Encrypt(TestArchiveKey(), u"secret");
    writer.AddPoint();
    file.Faults().FailNth(n);
    const Common::Error error = ErrorThrownBy([&] { writer.SaveImageList(); });
    if (!file.Faults().tripped) {
      break;
    }
    EXPECT_CODE(error, ResizerError::WriteError);
    EXPECT_EQ(writer.GetEndPosition(), 0u);
  }
}

}  // namespace
}  // namespace resizer
