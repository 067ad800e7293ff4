/*
 * Checks that CheckArchive accepts sound archives and reports data that it cannot read.
 * CheckedArchive builds a backup of two points, which the tests then damage by flipping a byte,
 * removing a volume or leaving out the password. Other tests withhold or empty the deduplication
 * store, or read images made by another writer. CheckArchive returns an error, so EXPECT_TRUE on
 * its result means that the check failed, as it should there.
 */
#include <algorithm>

#include "common/byte_view.h"

#include "resizer/backup/image_reader.h"
#include "resizer/builder/test_archive.h"
#include "resizer/maintenance/require.h"
#include "support/archive/new_archive.h"
#include "support/host.h"
#include "support/image/test_image.h"
#include "support/image/writer_samples.h"

namespace resizer {
namespace {

// Two points of a partition, a hard disk and extra files, one of them empty. Small volumes split
// the set inside chunks. The random chunks are stored as they are, so their bytes can be found.
struct CheckedArchive {
  // The order of the calls fixes the item numbers that the tests select: 0 is a point and 1 its
  // partition, 2 is the second point, 3 the disk, 4 and 5 the extra files and 6 the partition.
  explicit CheckedArchive(const ArchiveForm& form) : archive(form) {
    archive.options.space.volumeSizeLimit = 40 * kKiB;
    archive.options.parameters.alignment = 512;
    Require(archive.BackUp(first));
    TestDisk disk(400);
    disk.Poke(0, RandomBytes(100 * 512, 'd'));
    const Fdisk::SectorRegion ranges[] = {{0, 200}};
    const auto builder = archive.Builder();
    builder->AddHardDisk(1, disk, {.lastSector = disk.GetLastSector(), .sectorSize = 512}, ranges);
    builder->AddExtraFile({u"notes", kChunk + 7}, std::make_unique<MemoryFile>(Chunks("aF")));
    builder->AddExtraFile({u"empty"}, std::make_unique<MemoryFile>(Bytes()));
    builder->AddPartitionFromDisk(1, DescribeVolume(secondDisk), {}, false);
    Require(builder->CommitBackup());
  }

  // Flips one byte in the middle of the stored form of a random chunk.
  bool Damage(ConstByteSpan chunk) {
    // If these 64 bytes are not found in one volume, for instance because a volume boundary splits
    // them, the result is false and the caller's assertion stops the test, which would otherwise
    // check an undamaged archive.
    const ConstByteSpan needle = chunk.subspan(chunk.size() / 2, 64);
    for (auto& [name, content] : archive.dir.Volume().files) {
      Bytes& bytes = content->bytes;
      const auto found = std::ranges::search(bytes, needle);
      if (!found.empty()) {
        found.front() ^= 0x10;
        return true;
      }
    }
    return false;
  }

  const Bytes first = Chunks("aBcDEfgH");
  TestDisk secondDisk{[] {
    Bytes second = Chunks("aBcDEfgH");
    // Only the fourth chunk differs from the first backup, so the second point can share the
    // others.
    std::ranges::copy(RandomBytes(kChunk, 'Z'), second.begin() + 3 * kChunk);
    return second;
  }()};
  TestArchive archive;
};

TEST(CheckArchive, PassesSoundArchivesAndSelections) {
  for (const ArchiveForm& form : kArchiveForms) {
    SCOPED_TRACE(form.name);
    CheckedArchive checked(form);
    const auto reader = checked.archive.Reader();
    WarningLog log;
    EXPECT_OK(reader->CheckArchive(nullptr, &log));
    EXPECT_EQ(log.lastTick, Progress::kScale);
    const uint32_t secondPoint[] = {2};
    EXPECT_OK(reader->CheckArchive(secondPoint, nullptr, nullptr));
    // Naming an item twice, or a point together with its own partition, is allowed.
    const uint32_t pointAndPartition[] = {0, 1, 1};
    EXPECT_OK(reader->CheckArchive(pointAndPartition, nullptr, nullptr));
    EXPECT_OK(reader->CheckArchive({}, nullptr, nullptr));
    const uint32_t beyond[] = {99};
    EXPECT_EQ(reader->CheckArchive(beyond, nullptr, nullptr).Message(),
              u"Internal error: index is out of range");
    const CancelFlag cancel = true;
    EXPECT_CODE(reader->CheckArchive(&cancel, nullptr), ResizerError::Canceled);
  }
}

TEST(CheckArchive, FailsOnWhatItCannotRead) {
  const ArchiveForm& plain = kArchiveForms[0];
  {
    SCOPED_TRACE("a flipped byte in the partition's chunk");
    CheckedArchive checked(plain);
    ASSERT_TRUE(checked.Damage(RandomBytes(kChunk, 'E')));
    const auto reader = checked.archive.Reader();
    EXPECT_TRUE(reader->CheckArchive(nullptr, nullptr));
    // Both partitions hold that chunk; the disk does not.
    const uint32_t disk[] = {3};
    EXPECT_OK(reader->CheckArchive(disk, nullptr, nullptr));
  }
  {
    SCOPED_TRACE("a flipped byte in the disk's chunk");
    CheckedArchive checked(plain);
    ASSERT_TRUE(checked.Damage(RandomBytes(100 * 512, 'd')));
    const uint32_t disk[] = {3};
    EXPECT_TRUE(checked.archive.Reader()->CheckArchive(disk, nullptr, nullptr));
  }
  // A volume that goes away after the archive was opened: every one holds chunks.
  for (size_t missing = 0;; ++missing) {
    SCOPED_TRACE(testing::Message() << "without volume " << missing);
    CheckedArchive checked(plain);
    auto archive = OpenArchive(ArchiveKind::VolumeSet, checked.archive.dir, TestArchive::kName);
    // Taken before the archive moves into the reader, which then owns it; the reference stays
    // valid as long as the reader lives.
    ri_file& volumes = *archive;
    const auto reader = OpenImage(std::move(archive));
    auto& files = checked.archive.dir.Volume().files;
    // The number of volumes is known only once the set is written, so the loop ends at the first
    // number that has no volume.
    if (missing == files.size()) {
      break;
    }
    files.erase(std::next(files.begin(), static_cast<ptrdiff_t>(missing)));
    // Makes the set let go of volumes that it may still hold open, so that the check has to look
    // for the erased one. The image is opened before the erasure, so the failure comes from the
    // check and not from opening.
    backupmedia::DismountRequest dismount;
    volumes.IOCTL(dismount);
    Require(volumes.TakeError());
    EXPECT_TRUE(reader->CheckArchive(nullptr, nullptr));
  }
  for (const ArchiveForm& form : {kArchiveForms[1], kArchiveForms[3]}) {
    SCOPED_TRACE(form.name);
    CheckedArchive checked(form);
    // The image can still be opened without its password; it is the check that asks for it.
    checked.archive.options.password.clear();
    EXPECT_EQ(checked.archive.Reader()->CheckArchive(nullptr, nullptr).Message(),
              u"Internal error: password required");
  }
}

TEST(CheckArchive, AsksTheStoreForDeduplicatedData) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole chunks" : "blocks");
    TestHashStorage storage;
    TestArchive archive;
    archive.storage = &storage;
    archive.options.parameters.wholeChunkDeduplication = whole;
    ASSERT_OK(archive.BackUp(Chunks("AB0A")));
    ASSERT_OK(archive.BackUp(Chunks("ABCA")));
    EXPECT_OK(archive.Reader()->CheckArchive(nullptr, nullptr));
    // Without a store the error is DedupInvalid; with a store that has lost its data, further
    // down, any error will do.
    archive.storage = nullptr;
    EXPECT_CODE(archive.Reader()->CheckArchive(nullptr, nullptr), ResizerError::DedupInvalid);
    archive.storage = &storage;
    storage.data.clear();
    EXPECT_TRUE(archive.Reader()->CheckArchive(nullptr, nullptr));
  }
}

// The Python writer's images: every partition form, tree-type maps among them, with its store.
TEST(CheckArchive, PassesTheFormsOfAnIndependentWriter) {
  const TempDir folder;
  MakeWriterSamples(folder);
  for (const char* form : kWriterForms) {
    SCOPED_TRACE(form);
    // Declared before the reader that is given it, so that it outlives the reader.
    TestDedupSource pool;
    const auto reader = OpenWriterSample(folder, form, pool);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
  }
}

}  // namespace
}  // namespace resizer
