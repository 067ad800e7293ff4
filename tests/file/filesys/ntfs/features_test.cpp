// The driver on a copy, in memory, of a volume that ntfs-3g filled.
#include "common/clock.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "formats/ntfs/boot_sector.h"
#include "formats/ntfs/file_record.h"
#include "formats/ntfs/mapping_pairs.h"
#include "test_volume.h"

namespace ntfs {
namespace {

using Fdisk::IoOperation;

// Gives each test its own disk in memory and a mounted root on it. The helpers ask the driver
// where something lies and turn that into a byte offset on the disk, so that a test can peek at or
// poke the raw structures. A poke goes past the driver, so the tests mount again, or mount a
// clone, before they expect it to be noticed.
class NtfsFeatures : public testing::Test {
 protected:
  void Remount() {
    // Without the reset, the assignment would mount the disk anew while the old driver was still
    // alive. The new mount hides the system files again.
    root.reset();
    root = Mount(disk);
  }

  void ShowSystemFiles() {
    HideSystemFilesRequest request;
    request.set = true;
    root->IOCTL(request);
  }

  // The driver answers in sectors of 512 bytes, so the result is the start of a sector and the
  // offset should be a multiple of 512. Errors are thrown, as for an encrypted file.
  uint64_t FirstByteOf(std::u16string_view name, uint64_t offset = 0) {
    VolumeSectorRequest request;
    const auto file = root->OpenI(name, /*share=*/true);
    root->ThrowIfError();
    file->Seek(static_cast<int64_t>(offset));
    file->IOCTL(request);
    file->ThrowIfError();
    return static_cast<uint64_t>(request.sector) * 512;
  }

  // Where the record of a file starts, and the first attribute of a type in it.
  uint64_t RecordOffset(std::u16string_view path) {
    // $MFT can be opened only when system files are shown, and they stay visible on this mount
    // afterwards. Asking for the place of the record within $MFT, say byte 65,536 for record 64,
    // also works when the table is in fragments.
    ShowSystemFiles();
    return FirstByteOf(u"$MFT", RecordNumberOf(Stat(*root, path)->InodeId()) * 1024);
  }
  uint64_t AttributeOffset(std::u16string_view path, AttributeType type) {
    return AttributeOffset(RecordOffset(path), type);
  }
  // Walks the record from attribute to attribute by their lengths. The type must be present, as
  // nothing else ends the loop. The bytes come from the disk, so a change has to be flushed before
  // its attributes are looked up.
  uint64_t AttributeOffset(uint64_t start, AttributeType type) {
    const Bytes record = disk.Peek(start, 1024);
    uint64_t offset = ByteView(record).At<FileRecordHeader>().firstAttributeOffset;
    while (ByteView(record).At<AttributeHeader>(offset).type != type) {
      offset += ByteView(record).At<AttributeHeader>(offset).length;
    }
    return start + offset;
  }

  // The order matters: root needs the disk and plain needs root, and destruction in reverse
  // unmounts the volume while its disk still exists.
  TestDisk disk{FeaturesImage()};
  std::unique_ptr<rio_dir> root = Mount(disk);
  const Bytes plain = ReadVolumeFile(*root, "plain");
};

TEST_F(NtfsFeatures, WofFilesReadButDoNotChange) {
  for (const auto name : {u"wof/4096", u"wof/8192", u"wof/16384"}) {
    EXPECT_EQ(ReadVolumeFile(*root, Utf16ToUtf8(name)), plain);
    ExpectReadsInPieces(*root, name, plain);
  }
  const Bytes raw = ReadVolumeFile(*root, "wof/raw");
  EXPECT_EQ(raw.size(), 1000u);
  // OffsetOf throws when it finds nothing, so this says that the raw file is a piece of plain.
  EXPECT_NO_THROW(OffsetOf(plain, raw));
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "wof/lzx"), FileError::UnsupportedFileType);
  EXPECT_THROWS_CODE(WriteVolumeFile(*root, "wof/4096", raw), FileError::UnsupportedFileType);

  const auto wof = Subdirectory(*root, u"wof");
  const BackupStreams backup = BackUpEntry(*wof, u"8192", BackupFlag::kNoSecurity);
  EXPECT_EQ(backup.at(2).second, NtStream(1, 0, u"", plain));
  EXPECT_THROWS_CODE(RestoreEntry(*wof, u"4096", backup), FileError::UnsupportedFileType);
  EXPECT_EQ(disk.CountRequests(IoOperation::Write), 0u);
}

TEST_F(NtfsFeatures, EncryptedFilesBackUpRawAndDoNotRestore) {
  const auto efs = Subdirectory(*root, u"efs");
  const BackupStreams backup = BackUpEntry(*efs, u"aes", BackupFlag::kNoSecurity);
  ASSERT_EQ(backup.size(), 3u);
  ASSERT_EQ(backup[2].first, BackupStreamKind::RawEncrypted);

  const uint64_t key = AttributeOffset(u"efs/aes", AttributeType::LoggedUtilityStream);
  // The entry gives the place of the ciphertext, since the request that FirstByteOf sends is
  // refused for an encrypted file, as checked below.
  PhysicalLocationRequest location;
  const auto entry = Stat(*efs, u"aes");
  location.entry = entry.get();
  efs->IOCTL(location);
  const ByteView raw(backup[2].second);
  // The length 0x138, or 312, counts from its own first byte at offset 50. Of these bytes 16 come
  // before the key data, which leaves 296 and puts the next stream at 66 + 296.
  EXPECT_EQ(
      ToHex(raw.Sub(0, 66)),
      ToHex(FromHex("00010000 52004f0042005300 0000000000000000 1e000000 4e00540046005300"
                    "000000000000000000000000 02000000 1019 38010000 4700550052004500 00000000")));
  EXPECT_TRUE(EqualBytes(raw.Sub(66, 16), disk.Peek(key + 32, 16)));
  // 0x514 is the file size, 1300. Rounded up to whole sectors it is 0x600, or 1536, and with this
  // 512-byte header the segment takes 0x800, or 2048.
  Bytes segment = FromHex(
      "00080000 4700550052004500 00000000 0000000000000000 f0010000 14050000"
      "14050000 0000 090909 01 0100 00060000");
  segment.resize(512);
  EXPECT_EQ(ToHex(raw.From(66 + 296)),
            ToHex(Joined({FromHex("2a000000 4e00540046005300 000000000000000000000000 0e000000"),
                          ElementBytes(std::u16string_view(u"::$DATA")), segment,
                          disk.Peek(location.sector * 512, 1536)})));

  EXPECT_THROWS_CODE(FirstByteOf(u"efs/aes"), FileError::NotSupported);
  EXPECT_THROWS_CODE(RestoreEntry(*root, u"copy", backup), FileError::Decipher);
  EXPECT_THROWS_CODE(RestoreEntry(*efs, u"aes", BackUpEntry(*root, u"plain")),
                     FileError::NotSupported);
  EXPECT_EQ(BackUpEntry(*efs, u"aes", BackupFlag::kNoSecurity).back(), backup.back());

  // Were it sparse as well, its ciphertext must not pass for its content.
  disk.Poke(AttributeOffset(u"efs/3des", AttributeType::Data) + 12, FromHex("00c0"));
  // The poked flags are 0xC000, encrypted 0x4000 with sparse 0x8000. A fresh disk and mount read
  // them anew.
  TestDisk sparse(disk.Content());
  EXPECT_THROWS_CODE(ReadVolumeFile(*Mount(sparse), "efs/3des"), FileError::NotSupported);
}

TEST_F(NtfsFeatures, AnEmptyEncryptedFileTakesNoPlainText) {
  WriteVolumeFile(*root, "names/empty", {});
  // The new record must be on the disk before its attribute can be found and poked. The flag
  // 0x4000 then marks the file, and below it the directory wof, as encrypted.
  FlushVolume(*root);
  disk.Poke(AttributeOffset(u"names/empty", AttributeType::Data) + 12, FromHex("0040"));
  disk.Poke(AttributeOffset(u"wof", AttributeType::IndexRoot) + 12, FromHex("0040"));
  Remount();
  const auto file = OpenFile(*root, u"names/empty");
  file->Write(plain);
  EXPECT_CODE(file->TakeError(), FileError::NotSupported);
  file->Truncate(10);
  EXPECT_CODE(file->TakeError(), FileError::NotSupported);
  EXPECT_EQ(file->Size(), 0u);
  EXPECT_NO_THROW(WriteVolumeFile(*root, "wof/in an encrypted directory", plain));
}

TEST_F(NtfsFeatures, ABackupCompletesABareObjectId) {
  const auto names = Subdirectory(*root, u"names");
  const Bytes id = FromHex("0102030405060708090a0b0c0d0e0f10");
  // The file stores just the 16-byte id, while the stream takes 64 bytes: the id, an empty birth
  // volume, the id again as birth id, and an empty domain.
  EXPECT_EQ(BackUpEntry(*names, u"identified", BackupFlag::kNoSecurity).at(2).second,
            Joined({NtStream(7, 0, u"", Joined({id, Bytes(16), id, Bytes(16)})),
                    NtStream(1, 0, u"", ToBytes("id"))}));
  EXPECT_EQ(BackUpEntry(*root, u"").at(0).second, FromHex("30000000"));
}

TEST_F(NtfsFeatures, MetafilesAreHiddenAndCannotBeRemoved) {
  std::u16string listing;
  for (auto entry = root->GetIterator(); !entry->HasError(); entry->Next()) {
    listing.append(entry->FileName()).append(u" ");
  }
  EXPECT_EQ(listing, u"compressed efs names plain short wof ");
  EXPECT_EQ(root->GetVolumeLabel(), u"Features");
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "$Boot"), FileError::NotFound);
  // A hidden name still occupies its place in the directory, so it cannot be created either.
  EXPECT_THROWS_CODE(WriteVolumeFile(*root, "$Boot", plain), FileError::AlreadyExists);
  // A hidden entry shows no reparse data; one that can be opened and has none is a read error.
  Bytes data(64);
  ReparsePointRequest request;
  request.buffer = data;
  for (const std::u16string_view name : {u"$MFT", u"$Extend"}) {
    request.name = name;
    // Starts at 1 so that a 0 afterwards must come from the driver.
    request.bytesReturned = 1;
    root->IOCTL(request);
    ASSERT_OK(root->GetError());
    EXPECT_EQ(request.bytesReturned, 0u);
  }
  request.name = u"plain";
  root->IOCTL(request);
  EXPECT_CODE(root->GetError(), FileError::Read);

  ShowSystemFiles();
  request.name = u"$MFT";
  root->IOCTL(request);
  EXPECT_CODE(root->GetError(), FileError::Read);
  EXPECT_EQ(ReadVolumeFile(*root, "$Boot"), disk.Peek(0, 8192));
  root->Remove(u"$LogFile");
  EXPECT_CODE(root->GetError(), FileError::Remove);
  root->Rename(u"$MFT", u"mine");
  EXPECT_CODE(root->GetError(), FileError::Rename);
  root->RemoveDir(u"$Extend");
  EXPECT_TRUE(root->HasError());
  // Unmounts before the count, so that writes made on the way out would be seen too.
  root.reset();
  EXPECT_EQ(disk.CountRequests(IoOperation::Write), 0u);
}

TEST_F(NtfsFeatures, TheRecordFilterHidesFiles) {
  Bytes filter(1024, 0xFF);
  const uint64_t hidden = RecordNumberOf(Stat(*root, u"plain")->InodeId());
  // A set bit shows a record and a clear one hides it. For record 70 this clears bit 6 of byte 8.
  // The filter's size is given in bits, 8192 here.
  filter[hidden / 8] ^= 1 << hidden % 8;
  const auto filtered = CreateNTFSDriver({.volume = &disk,
                                          .sectorCount = disk.GetSectorCount(),
                                          .filter = {filter.data(), filter.size() * 8}})
                            ->OpenRoot();
  EXPECT_THROWS_CODE(ReadVolumeFile(*filtered, "plain"), FileError::NotFound);
  EXPECT_THROWS_CODE(Stat(*filtered, u"plain"), FileError::NotFound);
  EXPECT_EQ(ReadVolumeFile(*filtered, "short").size(), 1300u);
}

TEST_F(NtfsFeatures, AnIteratorFollowsChangesOfItsDirectory) {
  const auto entry = Stat(*root, u"PLAIN");
  EXPECT_EQ(entry->FileName(), u"plain");
  // These names sort before plain and the links right after it. The entry must keep its place by
  // more than a position in the index, which the insertions shift.
  for (int i = 0; i < 100; ++i)
    WriteVolumeFile(*root, "before" + std::to_string(i), {});
  root->CreateSymLink(u"q1", u"C:\\one");
  root->CreateSymLink(u"q2", u"C:\\two");
  PhysicalLocationRequest location;
  location.entry = entry.get();
  root->IOCTL(location);
  EXPECT_EQ(location.sector * 512, FirstByteOf(u"plain"));

  for (const auto target : {u"C:\\one", u"C:\\two"}) {
    entry->Next();
    EXPECT_EQ(entry->FileType(), EntryKind::Junction);
    EXPECT_EQ(entry->DOSAttributes(), 0x410u);
    EXPECT_EQ(entry->SymbolicLinkTarget(), target);
  }
  root->RemoveDir(u"q2");
  // With the entry it stands on removed, Next reports NotFound, even though short and wof sort
  // after q2.
  entry->Next();
  EXPECT_CODE(entry->GetError(), FileError::NotFound);
}

TEST_F(NtfsFeatures, TimesThatWereSetSurviveLaterWrites) {
  const uint64_t start = GetCurrentTimeMs();
  auto file = OpenFile(*root, u"short");
  SetFileTimesRequest times;
  times.modification = 1'000'000'001;
  times.creation = 1'000'000'002;
  times.access = 1'000'000'003;
  file->IOCTL(times);
  file->Write(plain);
  // The file is closed before its volume goes away, so the times must survive the write, the close
  // and the new mount.
  file.reset();
  Remount();
  EXPECT_EQ(ReadVolumeFile(*root, "short"), plain);
  const auto entry = Stat(*root, u"short");
  EXPECT_EQ(entry->Size(), plain.size());
  EXPECT_EQ(entry->ModificationTime(), times.modification);
  EXPECT_EQ(entry->CreationTime(), times.creation);
  EXPECT_EQ(entry->AccessTime(), times.access);

  OpenFile(*root, u"short")->Truncate(plain.size());
  EXPECT_EQ(entry->ModificationTime(), times.modification);
  // Of all 32 bits just 0x3127 stick: read-only, hidden, system, archive, temporary, offline and
  // not indexed. Bits that describe how the entry is stored, such as directory or compressed,
  // cannot be set this way.
  root->SetDOSAttributes(u"short", 0xFFFFFFFF);
  EXPECT_EQ(entry->DOSAttributes(), 0x3127u);
  EXPECT_GE(entry->ModificationTime(), start);
}

TEST_F(NtfsFeatures, OldBytesNeverBecomeContent) {
  // 300 bytes fit inside the file record, while plain has runs. For 300, the file is cut to 101,
  // grown to 300 and cut to 299, so bytes 101 to 298 must read as zeros until the last one is
  // written.
  for (const size_t size : {size_t{300}, plain.size()}) {
    WriteVolumeFile(*root, "file", ConstByteSpan(plain).first(size));
    const auto file = OpenFile(*root, u"file");
    file->Truncate(101);
    file->Truncate(size);
    file->Truncate(size - 1);
    Bytes expected(plain.begin(), plain.begin() + 101);
    expected.resize(size - 1);
    ExpectReadsInPieces(*root, u"file", expected);
    file->Seek(static_cast<int64_t>(size - 2));
    file->Write(Bytes{1});
    expected.back() = 1;
    EXPECT_EQ(ReadVolumeFile(*root, "file"), expected);
  }
}

TEST_F(NtfsFeatures, AReadOnlyDiskRefusesEveryChangeAndStillReads) {
  // The disk turns read-only after the mount, so the refusal comes with the change. A failed
  // rename must leave the old name in place and no new one.
  disk.readOnly = true;
  EXPECT_THROWS_CODE(WriteVolumeFile(*root, "new", plain), FileError::ReadOnly);
  EXPECT_THROWS_CODE(WriteVolumeFile(*root, "plain", {}), FileError::ReadOnly);
  root->Rename(u"plain", u"other");
  EXPECT_CODE(root->GetError(), FileError::ReadOnly);
  EXPECT_THROWS_CODE(Stat(*root, u"other"), FileError::NotFound);
  EXPECT_EQ(ReadVolumeFile(*root, "plain"), plain);
}

TEST_F(NtfsFeatures, BeforeVersion3FilesCarryTheirOwnDescriptorsAndNoReparsePoints) {
  ShowSystemFiles();
  const uint64_t record = FirstByteOf(u"$MFT", kVolumeRecord * 1024);
  // The attribute's value starts at 24 and its version at 32, so this makes the volume version
  // 1.2.
  disk.Poke(AttributeOffset(record, AttributeType::VolumeInformation) + 32, FromHex("0102"));
  Remount();
  // Relies on the system records lying next to each other on the disk. That this record stays the
  // same shows that the descriptor went into the file itself and not into the shared store.
  const Bytes secure = disk.Peek(record + (kSecureRecord - kVolumeRecord) * 1024, 1024);
  RestoreEntry(
      *root, u"file",
      {{BackupStreamKind::NtStream, Joined({NtStream(3, 2, u"", SecurityOf(*root, u"plain")),
                                            NtStream(8, 0, u"", Bytes(8, 0xFF))})}});
  root->CreateSymLink(u"junction", u"C:\\");
  EXPECT_CODE(root->GetError(), FileError::Create);
  EXPECT_THROWS_CODE(Stat(*root, u"junction"), FileError::NotFound);
  Remount();
  EXPECT_EQ(SecurityOf(*root, u"file"), SecurityOf(*root, u"plain"));
  EXPECT_EQ(Stat(*root, u"file")->DOSAttributes(), 0u);
  EXPECT_EQ(disk.Peek(record + (kSecureRecord - kVolumeRecord) * 1024, 1024), secure);
}

TEST_F(NtfsFeatures, AShortStandardInformationGrowsToHoldASecurityId) {
  // A new file shares its parent's security id, and has no descriptor of its own.
  WriteVolumeFile(*root, "new", plain);
  Remount();
  const uint64_t information = AttributeOffset(u"new", AttributeType::StandardInformation);
  disk.Poke(information + 16, FromHex("30000000"));  // The 48 bytes of volumes before 3.0.
  Remount();
  EXPECT_EQ(SecurityOf(*root, u"new"), DefaultSecurityDescriptor());

  const Bytes descriptor = SecurityOf(*root, u"short");
  SetRawSecurityRequest request;
  request.name = u"new";
  request.security = descriptor;
  root->IOCTL(request);
  ASSERT_OK(root->GetError());
  Remount();
  EXPECT_EQ(SecurityOf(*root, u"new"), descriptor);
  EXPECT_EQ(ReadVolumeFile(*root, "new"), plain);
  // The value has grown from 48 bytes back to 72. The old offset still holds because standard
  // information has the lowest type and comes first in the record.
  EXPECT_EQ(ByteView(disk.Peek(information + 16, 4)).Read<le32>(), 72u);
}

TEST_F(NtfsFeatures, UnusableBootSectorsAreRefused) {
  // A size code of 0xf8 is -8, or 256 bytes, less than a sector; 0xef is -17, or 128 KiB, more
  // than the 64 KiB allowed. Three sectors per cluster is no power of two.
  const std::pair<size_t, const char*> changes[] = {
      {offsetof(BootSector, endMarker), "00"},
      {offsetof(BootSector, oemId), "6e"},
      {offsetof(BootSector, sectorsPerCluster), "03"},
      {offsetof(BootSector, totalSectors), "0110"},
      {offsetof(BootSector, mftMirrorCluster), "00000000"},
      {offsetof(BootSector, clustersPerFileRecord), "f8"},
      {offsetof(BootSector, clustersPerFileRecord), "ef"},
      {offsetof(BootSector, clustersPerIndexBlock), "00"},
      {offsetof(BootSector, clustersPerIndexBlock), "80"},
  };
  for (const auto& [offset, bytes] : changes) {
    const auto damaged = disk.Clone();
    damaged->Poke(offset, FromHex(bytes));
    EXPECT_THROWS_CODE(Mount(*damaged), FileError::Corrupted) << offset << ": " << bytes;
  }
  // Claims sectors of 4096 bytes on a disk that has 512. The mount goes through, so the driver
  // does not depend on this field.
  disk.Poke(offsetof(BootSector, bytesPerSector), FromHex("0010"));
  EXPECT_NO_THROW(Remount());
}

TEST_F(NtfsFeatures, AnUpcaseTableThatIsNoCaseMappingIsRefused) {
  ShowSystemFiles();
  const uint64_t table = FirstByteOf(u"$UpCase");
  const auto entry = [table](char16_t unit) { return table + 2 * unit; };
  const std::pair<uint64_t, const char*> changes[] = {
      {entry(u'a'), "4200"},   // Not the upper case of ASCII.
      {entry(u'A'), "6100"},   // Nor is this.
      {entry(0x100), "0101"},  // 0x100 and 0x101 map to one another.
      {entry(0x200), "0000"},  // Only the first unit may map to 0.
  };
  for (const auto& [offset, bytes] : changes) {
    const auto damaged = disk.Clone();
    damaged->Poke(offset, FromHex(bytes));
    EXPECT_THROWS_CODE(Mount(*damaged), FileError::Corrupted) << offset - table;
  }
  // A letter may also be its own upper case.
  disk.Poke(entry(0xE9), FromHex("e900"));
  EXPECT_NO_THROW(Remount());
}

TEST_F(NtfsFeatures, DamageIsReportedAsCorruption) {
  const uint64_t record = RecordOffset(u"plain");
  const uint64_t data = AttributeOffset(u"plain", AttributeType::Data);
  const uint64_t name = AttributeOffset(u"plain", AttributeType::FileName);
  // The value follows a 24-byte header and the 8-byte name $I30.
  const uint64_t indexRoot = AttributeOffset(u"names", AttributeType::IndexRoot) + 32;
  // Each change breaks one rule that a read relies on. For example, 0x0408 bytes in use are 1032,
  // more than the record's 1024; pairs at 0x0800 start at 2048, outside it as well; and a torn
  // record has a last word that no longer matches its update sequence number.
  const struct {
    const char* what;
    uint64_t offset;
    const char* bytes;
  } cases[] = {
      {"torn record", record + 1022, "ffff"},
      {"stale reference", record + offsetof(FileRecordHeader, sequenceNumber), "7700"},
      {"no links", record + offsetof(FileRecordHeader, linkCount), "0000"},
      {"bytes in use", record + offsetof(FileRecordHeader, bytesInUse), "0804"},
      {"empty attribute", name + 4, "00000000"},
      {"value outside", name + 16, "0002"},
      {"name outside", data + 9, "ff"},
      {"pairs outside", data + 32, "0008"},
      {"runs end early", data + 48, "00000001"},
      {"run outside", data + 66, "ff7f"},
      {"huge unit", AttributeOffset(u"compressed/file", AttributeType::Data) + 34, "0c"},
      {"collation", indexRoot + 4, "02"},
      {"no block size", indexRoot + 8, "00000000"},
      {"no block unit", indexRoot + 12, "00"},
      {"node too long", indexRoot + 20, "0004"},
      {"empty entry", indexRoot + 40, "0000"},
  };
  for (const auto& [what, offset, bytes] : cases) {
    const auto damaged = disk.Clone();
    damaged->Poke(offset, FromHex(bytes));
    // The mount itself must succeed, since the damage is met only when the entry is read. The
    // comma expression then tries the places in turn until one throws.
    const auto volume = Mount(*damaged);
    EXPECT_THROWS_CODE(
        (ReadVolumeFile(*volume, "plain"), ReadVolumeFile(*volume, "compressed/file"),
         ReadTree(*Subdirectory(*volume, u"names"))),
        FileError::Corrupted)
        << what;
  }
}

TEST_F(NtfsFeatures, AnIndexBlockThatIsItsOwnChildIsCorruption) {
  // The first block, which starts the first run, holds the first names.
  const uint64_t allocation = AttributeOffset(u"names", AttributeType::IndexAllocation);
  // The pairs follow a 64-byte header and the 8-byte name. The first run counts from cluster 0, so
  // its delta is the cluster itself.
  const uint64_t block = 512 * DecodeMappingPair(disk.Peek(allocation + 72, 8)).value().lcnDelta;
  // The node header at 24 puts the first entry 0x28 bytes on, at 64, ends after 0x40 and sets the
  // flag for children. The one entry is 0x18 bytes long, is the last and has a child, whose number
  // is copied from the block's own at 16. A search or a walk would go down forever if the driver
  // did not notice.
  disk.Poke(block + 24, FromHex("28000000 40000000 e80f0000 01000000"));
  disk.Poke(block + 64,
            Joined({FromHex("0000000000000000 1800 0000 0300 0000"), disk.Peek(block + 16, 8)}));
  Remount();
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "names/identified"), FileError::Corrupted);
  EXPECT_THROWS_CODE(ReadTree(*Subdirectory(*root, u"names")), FileError::Corrupted);
}

// A restart page of version 1.1 whose one client is the file system.
Bytes MakeRestartPage(uint16_t sequenceNumber, uint64_t currentLsn, uint64_t oldestLsn,
                      uint64_t restartLsn) {
  // The sequence number lands at 0x1e, followed by the eight words that the sector ends displace.
  // Those are zeros because the page is empty there. The restart area starts at 0x30 and its
  // client at 0x60.
  Bytes page =
      Joined({FromHex("52535452 1e00 0900 0000000000000000 00100000 00100000 3000 0100 0100"),
              AsBytes(le16(sequenceNumber)), Bytes(16), AsBytes(le64(currentLsn)),
              FromHex("0100 ffff 0000 0000 30000000 d000 3000 0000040000000000 00000000 3000 4000"),
              Bytes(8), AsBytes(le64(oldestLsn)), AsBytes(le64(restartLsn)),
              FromHex("ffff ffff 0000 000000000000 08000000 4e00540046005300")});
  page.resize(4096);
  // Each of the eight sectors ends in the sequence number, as a page written whole does.
  for (size_t end = 512; end <= page.size(); end += 512) {
    MutableByteView(page).Write(end - 2, le16(sequenceNumber));
  }
  return page;
}

TEST_F(NtfsFeatures, TheFirstChangeClearsTheRestartPointsOfSoundLogPages) {
  ShowSystemFiles();
  const uint64_t log = FirstByteOf(u"$LogFile");
  const auto afterAChange = [&](const Bytes& pages) {
    const auto copy = disk.Clone();
    copy->Poke(log, pages);
    const auto volume = Mount(*copy);
    // The change itself is undone, which must not bring the restart points back.
    volume->CreateSymLink(u"link", std::u16string(9000, u'x'));
    // The target takes 18,000 bytes, more than the 16 KiB that reparse data may have.
    EXPECT_CODE(volume->GetError(), FileError::Create);
    FlushVolume(*volume);
    return ToHex(copy->Peek(log, pages.size()));
  };
  // The client's two positions become 0. The current position falls back to the oldest one, 90 to
  // 50, unless that is 0, as on the second page, which keeps 90. The sequence number moves on by
  // two and skips 0: 5 becomes 7, and 0xFFFF goes through 1 to 2.
  EXPECT_EQ(
      afterAChange(Joined({MakeRestartPage(0xFFFF, 90, 50, 70), MakeRestartPage(5, 90, 0, 70)})),
      ToHex(Joined({MakeRestartPage(2, 50, 0, 0), MakeRestartPage(7, 90, 0, 0)})));

  const std::pair<size_t, const char*> spoilers[] = {
      {0, "52435244"},     // A record page.
      {0, "43484b44"},     // A page left by a disk check.
      {0x10, "00000040"},  // Larger than the log.
      {0x1C, "0200"},      // An unknown version.
      {0x38, "ff00"},      // More clients than the page holds.
      {0x40, "31"},        // The sequence-number bits do not suit the size.
      {0x72, "0000"},      // The list of clients is a cycle.
      {0x80, "58"},        // Another client.
  };
  // The changes lie well before the first sector end at 510, so the sequence numbers still match
  // and the content alone decides. Such a page must stay as it was, byte for byte.
  for (const auto& [offset, bytes] : spoilers) {
    Bytes page = MakeRestartPage(5, 90, 50, 70);
    MutableByteView(page).WriteBytes(offset, FromHex(bytes));
    EXPECT_EQ(afterAChange(page), ToHex(page)) << offset;
  }
}

}  // namespace
}  // namespace ntfs
