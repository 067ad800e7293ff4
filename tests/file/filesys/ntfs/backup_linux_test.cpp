/*
 * Backs up entries of one NTFS volume, restores them to another and compares the two images, then
 * feeds the restore hand-made streams. A backup is a list of parts, each a kind with its bytes;
 * the parts of kind NtStream join up to a run of streams, each with a header of its own.
 * BackUpEntry makes such a list and RestoreEntry consumes it in order. The last two tests expect
 * the restore to fail and then check what it did to the volume.
 */
#include "common/clock.h"
#include "support/host.h"
#include "test_volume.h"

namespace ntfs {
namespace {

using Kind = BackupStreamKind;

// Restoring keeps times to the millisecond and leaves the access time alone. Holes become zeros.
NtfsImage::Manifest Comparable(const NtfsImage& image) {
  NtfsImage::Manifest manifest = image.ReadManifest();
  // The test restores the entries of the root, never the root itself.
  manifest.erase("/");
  for (auto& [path, text] : manifest) {
    for (const char* label : {"Last Access Time", "Attributes  ", "    FILE_ATTRIBUTE_SPARSE",
                              "    FILE_ATTRIBUTE_NORMAL"}) {
      // Cuts from the label through its newline. Past the start of a text without one, npos + 1 is
      // 0 and the count wraps to a huge value, so the rest goes.
      if (const size_t at = text.find(label); at != text.npos)
        text.erase(at, text.find('\n', at) + 1 - at);
    }
  }
  return manifest;
}

TEST(NtfsBackup, EntriesComeBackOnAnotherVolume) {
  NtfsTree tree;
  tree.AddFile("/small", RandomBytes(100));
  tree.AddFile("/large", RandomBytes(300'001));
  tree.AddFile("/empty", {});
  tree.AddFile("/sparse", Joined({Bytes(65536), RandomBytes(4096), Bytes(300'000)}));
  tree.AddSymbolicLink("/link", "small");
  tree.AddDirectory("/directory");
  TestVolume source;
  source.image.Apply(tree);
  source.image.CopyIn("/large", RandomBytes(5000, 2), "notes");
  source.image.CopyIn("/large", {}, "nothing");
  source.Root().CreateSymLink(u"junction", u"C:\\directory");
  source.Root().SetDOSAttributes(u"small", 0x23);
  // 0x12 is directory plus hidden, so this makes a directory that carries a named stream of its
  // own.
  RestoreEntry(source.Root(), u"streamed",
               {{Kind::Attributes, FromHex("12000000")},
                {Kind::NtStream, NtStream(4, 0, u":own:$DATA", ToBytes("of a directory"))}});

  TestVolume target({.clusterSize = 512, .bytes = 16 * kMiB});
  // Both files exist already and are longer than what replaces them: 500,000 bytes against
  // 369,632, and 10 against none. Old bytes past the new end would show in the comparison.
  WriteVolumeFile(target.Root(), "sparse", RandomBytes(500'000));
  WriteVolumeFile(target.Root(), "empty", RandomBytes(10));
  for (auto entry = source.Root().GetIterator(); !entry->HasError(); entry->Next()) {
    const std::u16string name(entry->FileName());
    RestoreEntry(target.Root(), name, BackUpEntry(source.Root(), name));
    const auto copy = Stat(target.Root(), name);
    EXPECT_EQ(copy->FileType(), entry->FileType());
    // 0x437 covers read-only, hidden, system, directory, archive and reparse point. Sparse, 0x200,
    // is left out because the copy has no holes.
    EXPECT_EQ(copy->DOSAttributes() & 0x437, entry->DOSAttributes() & 0x437);
    EXPECT_EQ(copy->ModificationTime(), entry->ModificationTime());
    EXPECT_LT(GetCurrentTimeMs() - copy->AccessTime(), 60 * kMsPerMinute);
  }
  EXPECT_EQ(Stat(target.Root(), u"large")->Size(), 300'001u);
  source.ExpectSound();
  target.ExpectSound();
  EXPECT_EQ(Comparable(target.image), Comparable(source.image));

  const Bytes& sparse = tree.Entries().at("/sparse").content;
  // Index 2 holds the joined NT streams. A sparse file gives an empty data stream, then blocks
  // that start with an 8-byte offset: 4096 bytes at 65,536, and one without bytes at 369,632 that
  // carries just the size.
  EXPECT_EQ(BackUpEntry(source.Root(), u"sparse", BackupFlag::kNoSecurity).at(2).second,
            Joined({NtStream(1, 8, u"", {}),
                    NtStream(9, 8, u"",
                             Joined({AsBytes(le64(65536)), ByteView(sparse).Sub(65536, 4096)})),
                    NtStream(9, 8, u"", AsBytes(le64(sparse.size())))}));
  EXPECT_EQ(BackUpEntry(source.Root(), u"large", BackupFlag::kNoData).at(2).second,
            Joined({NtStream(3, 2, u"", SecurityOf(source.Root(), u"large")),
                    NtStream(4, 0, u":notes:$DATA", RandomBytes(5000, 2)),
                    NtStream(4, 0, u":nothing:$DATA", {})}));
}

TEST(NtfsBackup, ARestoreTakesItsStreamsInPiecesOfAnySize) {
  // The final block has no name but still belongs to log: "ab" goes to offset 2, then the size
  // becomes 5, which gives 00 00 61 62 00.
  const Bytes streams =
      Joined({NtStream(7, 0, u"", Bytes(64)), NtStream(3, 2, u"", Bytes(30, 0xFF)),
              NtStream(1, 0, u"", ToBytes("content")), NtStream(4, 8, u":log:$DATA", {}),
              NtStream(9, 8, u":log:$DATA", Joined({AsBytes(le64(2)), ToBytes("ab")})),
              NtStream(9, 8, u"", AsBytes(le64(5)))});
  BackupStreams backup = {{Kind::Times, Bytes(16)}};
  // One byte per part splits headers, names and offsets alike, so the restore must keep its state
  // from part to part.
  for (const uint8_t byte : streams)
    backup.push_back({Kind::NtStream, {byte}});

  TestVolume volume;
  RestoreEntry(volume.Root(), u"file", backup, RestoreFlag::kNoSecurity | RestoreFlag::kNoTimes);
  EXPECT_GT(Stat(volume.Root(), u"file")->ModificationTime(), 0u);
  WriteVolumeFile(volume.Root(), "bare", RandomBytes(5000));
  RestoreEntry(volume.Root(), u"bare",
               {{Kind::PlainContent, ToBytes("in ")}, {Kind::PlainContent, ToBytes("two")}});
  volume.ExpectHolds({{"file", TreeEntry::File(ToBytes("content"))},
                      {"bare", TreeEntry::File(ToBytes("in two"))}});
  EXPECT_EQ(volume.image.Cat("/file", "log"), FromHex("0000 6162 00"));
}

TEST(NtfsBackup, BadOrOversizedStreamsFailTheRestore) {
  TestVolume volume({.bytes = 2 * kMiB});
  const auto restore = [&](Kind kind, const Bytes& bytes) {
    return ErrorThrownBy([&] { RestoreEntry(volume.Root(), u"file", {{kind, bytes}}); });
  };
  // In order: a name without a type, a type other than $DATA, reparse data and a sparse block that
  // are too short, a name size of 0xF0000000, a descriptor of 4 GiB, reparse data one byte over 16
  // KiB, and a stream that promises 2 bytes but brings 1.
  for (const Bytes& stream : {NtStream(4, 0, u":log", {}), NtStream(4, 0, u":log:$BITMAP", {}),
                              NtStream(8, 0, u"", Bytes(3)), NtStream(9, 8, u"", Bytes(7)),
                              FromHex("01000000 00000000 0000000000000000 000000f0"),
                              FromHex("03000000 00000000 0000000001000000 00000000"),
                              FromHex("08000000 00000000 0140000000000000 00000000"),
                              FromHex("01000000 00000000 0200000000000000 00000000 ff")}) {
    EXPECT_CODE(restore(Kind::NtStream, stream), FileError::Corrupted) << ToHex(stream);
  }
  EXPECT_CODE(restore(Kind::PlainContent, Bytes(2 * kMiB)), FileError::DiskFull);
  EXPECT_CODE(restore(Kind::NtStream, NtStream(1, 0, u"", Bytes(2 * kMiB))), FileError::DiskFull);
  // Just 8 bytes are sent, but they ask for a size of 1 GiB. Holes are restored as zeros that take
  // up clusters, so this cannot fit.
  EXPECT_CODE(restore(Kind::NtStream, NtStream(9, 8, u"", AsBytes(le64(kGiB)))),
              FileError::DiskFull);
  volume.Root().Remove(u"file");
  volume.ExpectSound();
}

TEST(NtfsBackup, AFileWithoutItsUnnamedStreamIsNotRestored) {
  TestVolume volume;
  const Bytes payload = ToBytes("resident payload that only this file holds");
  WriteVolumeFile(volume.Root(), "bare", payload);
  volume.Unmount();
  // Retypes the file's resident data attribute, whose 24-byte header precedes the value, as the
  // last type there is, which keeps the attributes in order.
  Bytes image = volume.disk.Content();
  const size_t attribute = OffsetOf(image, payload) - 24;
  // 0x80 is the type of $DATA. The check ends the test before other bytes get patched.
  ASSERT_EQ(ByteView(image).Read<le32>(attribute), 0x80u);
  MutableByteView(image).Write(attribute, le32(0x100));

  TestVolume stripped(image);
  EXPECT_THROWS_CODE(RestoreEntry(stripped.Root(), u"bare", {{Kind::PlainContent, ToBytes("x")}}),
                     FileError::Corrupted);
  // Unmounting first lets the count include any writes held back until then.
  stripped.Unmount();
  EXPECT_EQ(stripped.disk.CountRequests(Fdisk::IoOperation::Write), 0u);
}

}  // namespace
}  // namespace ntfs
