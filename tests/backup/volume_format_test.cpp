/*
 * Pins the volume and container formats to fixed values and checks which headers and footers the
 * reader accepts. Volumes are built in memory from a sealed header, data and a footer, then go
 * through ReadVolumeHeader and, once that succeeds, CheckLastVolume. The last test covers how
 * volume numbers enter and leave file names.
 */
#include "backup/archive_name.h"
#include "backup/archive_struct_helper.h"
#include "backup/container_format.h"
#include "backup/container_node.h"
#include "common/byte_view.h"
#include "support/archive/new_archive.h"
#include "support/expect.h"
#include "support/memory_dir.h"

namespace backupmedia {
namespace {

// The volume id is set by hand, so sealing has to come after it: the checksum expected below
// depends on these fixed fields.
VolumeHeader SampleHeader(uint32_t volumeNumber = 1) {
  VolumeHeader header = MakeVolumeHeader(0x1122334455667788, volumeNumber, 0);
  header.volumeId = 0xAABBCCDD;
  SealVolumeHeader(header);
  return header;
}

Bytes BytesOf(const VolumeHeader& header) {
  return {AsBytes(header).begin(), AsBytes(header).end()};
}

Common::Error ReadHeaderAndFooter(Bytes volume) {
  MemoryFile file(std::move(volume));
  VolumeHeader header{};
  VolumeTable table;
  const Common::Error error = ReadVolumeHeader(file, header, /*allowContainer=*/false);
  return error ? error : CheckLastVolume(file, header, table);
}

TEST(VolumeFormat, MatchesTheVectorsComputedFromTheTables) {
  EXPECT_EQ(SampleHeader().checksum, 0xAABC0801);
  const Bytes container = EmptyContainer();
  EXPECT_EQ(ParseContainerHeader(container).base.checksum, 0xCACE07F6);
  EXPECT_EQ(ByteView(container).Read<MetadataHeader>(4096).checksum, 0x66870087u);

  const std::vector<backupmedia::Run> runs{{0, 10, 4}, {6, 20, 1}, {7, 3, 2}};
  // Filled with 0xFF so that the zeros at the end of the expected bytes must come from SaveRuns.
  Bytes node(9, 0xFF);
  SaveRuns(runs, node);
  EXPECT_EQ(node, FromHex("84 B0 10 40 F7 00 0C 00 00"));
  EXPECT_EQ(LoadRuns(node), runs);
}

TEST(VolumeFormat, AShortHeaderHasNoChecksumAndItsDataFollowsIt) {
  VolumeHeader header = SampleHeader();
  // The header is not sealed again after this change, yet the read passes: at 24 bytes no checksum
  // is expected.
  header.headerSize = 24;
  MemoryFile file(BytesOf(header));
  ASSERT_OK(ReadVolumeHeader(file, header, /*allowContainer=*/false));
  EXPECT_EQ(header.dataOffset, 24u);
}

TEST(VolumeFormat, ALockedHeaderIsReadAgainUnderALockThatIsThenReleased) {
  MemoryFile file(BytesOf(SampleHeader()));
  file.Faults().error = FileError::Lock;
  file.Faults().FailNth(1, FaultPlan::kRead);
  VolumeHeader header{};
  ASSERT_OK(ReadVolumeHeader(file, header, /*allowContainer=*/false));
  EXPECT_EQ(BytesOf(header), BytesOf(SampleHeader()));

  // A second handle gets the exclusive lock without waiting only if the read has let go of its
  // own.
  const auto writer = file.Reopen();
  writer->LockExclusive(0, sizeof header, /*wait=*/false);
  EXPECT_OK(writer->GetError());
}

TEST(VolumeFormat, DamagedHeadersAndFootersAreRefused) {
  const auto volume = [](const VolumeHeader& header, const VolumeTable& table,
                         const VolumeHeader& mirror) {
    Bytes bytes = BytesOf(header);
    Append(bytes, MakeVolumeFooter(table, mirror));
    return bytes;
  };
  const VolumeHeader first = SampleHeader();
  const Bytes good = volume(first, {{1, 0}}, first);
  const auto changed = [&](size_t offset, uint8_t value) {
    Bytes bytes = good;
    bytes[offset] = value;
    return bytes;
  };
  const VolumeHeader second = SampleHeader(2);
  const VolumeHeader huge = SampleHeader(0xFFFFFFFF);
  // The two sizes of 1 << 62 add up to 1 << 63, one more than int64_t holds. Volume 2 with a table
  // of one row makes the reader look for a row where the header lies. A damaged footer must give
  // Corrupted, since NotLastVolume would pass it off as a middle volume.
  const std::pair<const char*, Bytes> corrupted[] = {
      {"magic", changed(0, 0)},
      {"header size", changed(4, 37)},
      {"checksum", changed(9, 0)},
      {"container", EmptyContainer()},
      {"volume 0", BytesOf(SampleHeader(0))},
      {"footer size that would skip the checksum", changed(good.size() - 5, 23)},
      {"footer size too large", changed(good.size() - 5, 37)},
      {"footer of another volume", volume(first, {{1, 0}, {2, 0}}, second)},
      {"table larger than the file", volume(huge, {}, huge)},
      {"table inside the header", volume(second, {{1, 0}}, second)},
      {"sizes that overflow", volume(second, {{1, 1ull << 62}, {2, 1ull << 62}}, second)},
      {"footer magic of a volume that ends in its mirrored header", changed(good.size() - 1, 0)},
      {"old footer inside the header",
       FromHex("B46E6844 01000000 02000000 0000000000000000 B4319617")},
  };
  EXPECT_OK(ReadHeaderAndFooter(good));
  // A middle volume ends in data.
  EXPECT_CODE(ReadHeaderAndFooter(Joined({BytesOf(first), RandomBytes(100)})),
              FileError::NotLastVolume);
  for (const auto& [what, bytes] : corrupted) {
    EXPECT_CODE(ReadHeaderAndFooter(bytes), FileError::Corrupted) << what;
  }
}

TEST(VolumeNames, TheNumberGoesBeforeTheExtensionAndComesOffAgain) {
  EXPECT_EQ(ArchiveNameGenerator(u"a.b.ext").GetName(12), u"a.b12.ext");
  EXPECT_EQ(ArchiveNameGenerator(u"dir.x\\arch").GetName(3), u"dir.x\\arch3");
  // The top numbers count down from 2^32: 2^32 - 0xFFFFFFFE = 2, written as $2.
  EXPECT_EQ(ArchiveNameGenerator(u"arch.ext").GetName(0xFFFFFFFE), u"arch$2.ext");

  MemoryDir dir;
  // The first name has no 1 to take off; the other two would be left without a name.
  for (const auto* name : {u"arch.ext", u"dir\\1.ext", u"1.ext"}) {
    EXPECT_FALSE(ArchiveNameGenerator(name).StripSuffix(1, &dir));
  }
  // Only the 3 comes off, leaving arch1, so volume 4 is arch14.
  ArchiveNameGenerator names(u"arch13.ext");
  EXPECT_TRUE(names.StripSuffix(3, &dir));
  EXPECT_EQ(names.GetName(4), u"arch14.ext");
}

}  // namespace
}  // namespace backupmedia
