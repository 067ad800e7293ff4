// Damage to what a commit wrote is found: opening or reading the archive fails, or the archive
// opens as of the commit before and its check says that it lost one. Nothing reads wrong data
// silently.

#include <algorithm>
#include <random>

#include "backup/archive_control.h"
#include "backup/archive_reader.h"
#include "common/byte_view.h"
#include "resizer/backup/image_reader.h"
#include "resizer/builder/test_archive.h"
#include "resizer/maintenance/require.h"
#include "support/archive/new_archive.h"
#include "support/data.h"

namespace resizer {
namespace {

// What a host sees of the archive: each partition's size and content.
struct Outcome {
  std::vector<std::pair<uint64_t, uint32_t>> sizes;
  std::vector<Bytes> contents;
  bool operator==(const Outcome&) const = default;
};

std::optional<Outcome> Look(TestArchive& archive) {
  try {
    Outcome outcome;
    const auto reader = archive.Reader();
    for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
      if (reader->GetItemType(index) == ImageItemType::Partition) {
        PartitionInformation record;
        PartitionImageParameters unused;
        Require(reader->GetPartitionImageParameters(index, record, unused));
        outcome.sizes.emplace_back(record.partitionSectors, record.sectorSize);
        outcome.contents.push_back(ReadPartition(*reader, index));
      }
    }
    return outcome;
  } catch (const Common::Error&) {
    return std::nullopt;
  }
}

Common::Error Check(TestArchive& archive) {
  try {
    return archive.Reader()->CheckArchive(nullptr, nullptr);
  } catch (const Common::Error& error) {
    return error;
  }
}

// Each file on its own, so that every cut starts from the same archive.
void CopyFiles(const MemoryVolume& from, MemoryVolume& to) {
  to.files.clear();
  for (const auto& [name, content] : from.files) {
    to.files[name] = std::make_shared<MemoryContent>(content->bytes);
  }
}

// Two points, so that losing the second shows.
struct TwoPoints {
  explicit TwoPoints(const ArchiveForm& form, int64_t volumeSizeLimit = backupmedia::kNoSizeLimit)
      : archive(form) {
    archive.options.space.volumeSizeLimit = volumeSizeLimit;
    Require(archive.BackUp(first));
    Require(archive.BackUp(second));
    sound = *Look(archive);
  }

  MemoryContent& File(std::u16string_view name) {
    return *archive.dir.Volume().files.at(std::u16string(name));
  }
  MemoryContent& LastFile() { return *std::prev(archive.dir.Volume().files.end())->second; }

  const Bytes first = Chunks("aB");
  const Bytes second = Chunks("aC");
  TestArchive archive;
  Outcome sound;
};

// The copy of the container's metadata with the higher generation, or the other one.
ByteSpan MetadataCopy(Bytes& container, bool newest = true) {
  const uint32_t blockSize = 4096;
  const auto generation = [&](uint32_t block) {
    return ByteView(container).Read<le32>(block * blockSize + 4).Value();
  };
  const uint32_t block = (generation(2) > generation(1)) == newest ? 2 : 1;
  return ByteSpan(container).subspan(block * blockSize, blockSize);
}

void ExpectPassedOver(TwoPoints& points) {
  const std::optional<Outcome> outcome = Look(points.archive);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->contents == std::vector<Bytes>{points.first});
  const Common::Error check = Check(points.archive);
  EXPECT_CODE(check, ResizerError::CommitPassedOver);
  EXPECT_CODE(check.GetSubError(), FileError::Corrupted);
  // A container's next save goes over the copy, and what it holds then is sound. A volume set
  // keeps the volume that held the lost commit, so a save that would replace it fails as it
  // opens the archive.
  const Bytes third = Chunks("Dd");
  if (points.archive.options.kind == ArchiveKind::Container) {
    ASSERT_OK(points.archive.BackUp(third));
    EXPECT_CONTENTS(points.archive, points.first, third);
    EXPECT_OK(Check(points.archive));
  } else {
    EXPECT_THROWS_CODE(points.archive.BackUp(third), FileError::AlreadyExists);
    EXPECT_CONTENTS(points.archive, points.first);
    EXPECT_CODE(Check(points.archive), ResizerError::CommitPassedOver);
  }
}

TEST(DamagedCommit, IsPassedOverAndReportedByTheCheck) {
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[1]}) {
    SCOPED_TRACE(std::string(form.name) + ", a flipped byte in the last footer's archive id");
    TwoPoints points(form);
    Bytes& last = points.LastFile().bytes;
    last[last.size() - 10] ^= 0x01;
    ASSERT_NO_FATAL_FAILURE(ExpectPassedOver(points));
  }
  for (const ArchiveForm& form : {kArchiveForms[2], kArchiveForms[3]}) {
    SCOPED_TRACE(std::string(form.name) + ", a flipped byte in the newest metadata copy");
    TwoPoints points(form);
    MetadataCopy(points.LastFile().bytes)[100] ^= 0x01;
    ASSERT_NO_FATAL_FAILURE(ExpectPassedOver(points));
  }
  // Which copy held the newest commit cannot be told once one is damaged. When it was the older
  // one, nothing is lost, and the check still reports the damage.
  for (const ArchiveForm& form : {kArchiveForms[2], kArchiveForms[3]}) {
    SCOPED_TRACE(std::string(form.name) + ", a flipped byte in the older metadata copy");
    TwoPoints points(form);
    MetadataCopy(points.LastFile().bytes, /*newest=*/false)[100] ^= 0x01;
    EXPECT_EQ(Look(points.archive), points.sound);
    EXPECT_CODE(Check(points.archive), ResizerError::CommitPassedOver);
  }
}

// A read of a sound set that fails once, wherever the check's open or its reads meet it, fails the
// check with that error; it is no commit passed over.
TEST(FailedRead, FailsTheCheckOfASetWithItsOwnError) {
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[1]}) {
    // Volumes small enough that the points span several.
    TwoPoints points(form, /*volumeSizeLimit=*/24 * kKiB);
    ASSERT_GT(points.archive.dir.Volume().files.size(), 2u);
    FaultPlan& plan = *points.archive.dir.Volume().faults;
    plan.error = FileError::Read;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(form.name) + ", read " + std::to_string(n) + " fails");
      ASSERT_LT(n, 1000u);
      plan.FailNth(n, FaultPlan::kRead);
      const Common::Error check = Check(points.archive);
      plan.Disarm();
      if (!plan.tripped) {
        EXPECT_OK(check);
        break;
      }
      EXPECT_TRUE(check.FindCode(FileError::Read));
      EXPECT_FALSE(check.Is(ResizerError::CommitPassedOver));
    }
  }
}

// Whether every partition, hard disk and extra file opens and reads.
bool ReadsEverything(TestArchive& archive) {
  try {
    const auto reader = archive.Reader();
    for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
      switch (reader->GetItemType(index)) {
        case ImageItemType::Partition:
          ReadPartition(*reader, index);
          break;
        case ImageItemType::HardDisk:
          if (!reader->OpenHardDisk(index)) {
            return false;
          }
          break;
        case ImageItemType::ExtraFile:
          if (!reader->OpenExtraFile(index)) {
            return false;
          }
          break;
        default:
          break;
      }
    }
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

// Each size that the list states, changed where it is stored: a record id, a length of 2 and the
// value, little-endian.
TEST(DamagedSizes, FailTheReadAndTheCheck) {
  struct Case {
    const char* name;
    uint8_t record;
    uint16_t value;
    uint16_t flip;
    bool ofPartition = false;  // The partition's sector size, not the disk's after it.
  };
  const Case cases[] = {
      {"the partition's sector size, 512 to 768", 2, 512, 0x0100, true},
      {"the hard disk's sector size, 512 to 768", 2, 512, 0x0100},
      {"the partition's sectors, 8,192 to 8,320", 18, 8192, 0x0080},
      {"the file system's sectors, 8,192 to 8,320", 19, 8192, 0x0080},
      {"the file system's sectors, 8,192 to 4,096", 19, 8192, 0x3000},
      {"the file system's blocks, 8,192 to 8,320", 20, 8192, 0x0080},
      {"the extra file's length, grown by a chunk", 18, 2 * kChunk, 0x4000},
      {"the extra file's length, shrunk to nothing", 18, 2 * kChunk, 0x8000},
  };
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[2]}) {
    // A partition of 4 MiB alone in its point, then a hard disk and an extra file.
    TestArchive sound(form);
    Require(sound.BackUp(Chunks(std::string(255, 'a') + "B")));
    {
      TestDisk disk(400);
      disk.Poke(0, RandomBytes(100 * 512, 'd'));
      const Fdisk::SectorRegion ranges[] = {{0, 200}};
      const auto builder = sound.Builder();
      builder->AddHardDisk(1, disk, {.lastSector = disk.GetLastSector(), .sectorSize = 512},
                           ranges);
      builder->AddExtraFile({u"notes"}, std::make_unique<MemoryFile>(Chunks("aF")));
      Require(builder->CommitBackup());
    }
    ASSERT_TRUE(ReadsEverything(sound));
    ASSERT_OK(Check(sound));
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + test.name);
      TestArchive archive(form);
      archive.options = sound.options;
      CopyFiles(sound.dir.Volume(), archive.dir.Volume());
      ByteSpan bytes = std::prev(archive.dir.Volume().files.end())->second->bytes;
      if (test.ofPartition) {
        const Bytes partitionSectors = {18, 0x00, 0x02, 0x00, 0x20};
        bytes = bytes.first(std::ranges::find_end(bytes, partitionSectors).begin() - bytes.begin());
      }
      const Bytes stored = {test.record, 0x00, 0x02, uint8_t(test.value), uint8_t(test.value >> 8)};
      const auto found = std::ranges::find_end(bytes, stored);
      ASSERT_FALSE(found.empty());
      found[3] ^= uint8_t(test.flip);
      found[4] ^= uint8_t(test.flip >> 8);
      EXPECT_FALSE(ReadsEverything(archive));
      EXPECT_CODE(Check(archive), ResizerError::CorruptImage);
    }
  }
}

// What an encrypted archive's trailer tells of its last point before the key is given.
TEST(DamagedSizes, ATrailerThatContradictsTheListIsCorrupt) {
  TwoPoints points(kArchiveForms[1]);
  // The creation time, record 96 of 4 bytes, near the end.
  const ByteSpan trailer = ByteSpan(points.LastFile().bytes).last(512);
  const Bytes time = {0x60, 0x00, 0x04};
  const auto found = std::ranges::find_end(trailer, time);
  ASSERT_FALSE(found.empty());
  found[3] ^= 0x01;
  EXPECT_FALSE(Look(points.archive));
  EXPECT_CODE(Check(points.archive), ResizerError::CorruptImage);
}

TEST(DamagedVolumeSet, IsNotTheLastVolumeOnlyWhenThatIsMissing) {
  const ArchiveForm& form = kArchiveForms[0];
  const auto openError = [](TestArchive& archive) {
    Common::Error error;
    backupmedia::OpenMultiFileArchive(archive.dir, TestArchive::kName, nullptr, error,
                                      /*search=*/true, 0);
    return error;
  };
  struct Case {
    const char* name;
    std::function<void(TwoPoints&, TwoPoints& other)> damage;
    FileError expected;
  };
  const Case cases[] = {
      {"the last volume is missing",
       [](TwoPoints& points, TwoPoints&) {
         points.archive.dir.Volume().files.erase(
             std::prev(points.archive.dir.Volume().files.end()));
       },
       FileError::NotLastVolume},
      {"the last volume is one of another archive",
       [](TwoPoints& points, TwoPoints& other) {
         points.LastFile().bytes = other.LastFile().bytes;
       },
       FileError::Corrupted},
      {"the last volume's footer magic is flipped",
       [](TwoPoints& points, TwoPoints&) { points.LastFile().bytes.back() ^= 0x10; },
       FileError::Corrupted},
      {"the last volume's header is flipped",
       [](TwoPoints& points, TwoPoints&) { points.LastFile().bytes[20] ^= 0x10; },
       FileError::Corrupted},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // One point in volumes small enough that no earlier footer stands in.
    TestArchive archive(form);
    archive.options.space.volumeSizeLimit = 12 * kKiB;
    Require(archive.BackUp(Chunks("aBC")));
    TwoPoints other(form);
    TwoPoints points(form);
    points.archive.dir.Volume().files = archive.dir.Volume().files;
    ASSERT_GT(points.archive.dir.Volume().files.size(), 2u);
    test.damage(points, other);
    EXPECT_CODE(openError(points.archive), test.expected);
  }
}

// The power fails at each change that a save makes in turn, from the first to the commit: what was
// not flushed is lost or lands in part. The archive then holds the old points or the new ones, its
// check agrees, and it takes the next save.
TEST(KilledSave, LeavesTheOldOrTheNewPointsAndTakesTheNextSave) {
  const Bytes first = Chunks("aB");
  const Bytes second = Chunks("aCd");
  const Bytes third = Chunks("Ee");
  for (const ArchiveForm& form : {kArchiveForms[0], kArchiveForms[2]}) {
    for (const PowerCut cut : {PowerCut::DropAll, PowerCut::Tear}) {
      TestArchive base(form);
      // Volumes small enough that the save spans several.
      base.options.space.volumeSizeLimit = 24 * kKiB;
      Require(base.BackUp(first));
      bool saved = false;
      for (uint64_t change = 1; !saved; ++change) {
        SCOPED_TRACE(std::string(form.name) + (cut == PowerCut::Tear ? ", torn" : ", dropped") +
                     ", change " + std::to_string(change));
        TestArchive archive(form);
        archive.options = base.options;
        MemoryVolume& volume = archive.dir.Volume();
        CopyFiles(base.dir.Volume(), volume);
        volume.TrackUnflushedChanges();
        FaultPlan& faults = *volume.faults;
        auto builder = archive.Builder();
        faults.FailNth(change, FaultPlan::kAnyChange, /*forever=*/true);
        saved = !TestArchive::Commit(*builder, second);
        volume.CutPower(cut, change);
        builder.reset();
        faults.Disarm();

        std::vector<Bytes> expected = {first, second};
        const std::vector<Bytes> contents = archive.Contents();
        if (contents != expected) {
          ASSERT_FALSE(saved);
          expected.pop_back();
          ASSERT_TRUE(contents == expected);
        }
        const Common::Error check = Check(archive);
        if (check && contents.size() == 1) {
          EXPECT_CODE(check, ResizerError::CommitPassedOver);
        } else {
          EXPECT_OK(check);
        }
        ASSERT_OK(archive.BackUp(third));
        expected.push_back(third);
        EXPECT_TRUE(archive.Contents() == expected);
        EXPECT_OK(Check(archive));
      }
    }
  }
}

// Flips single bits of the headers, footers, metadata copies, lists and trailers of a small
// archive.
TEST(DamagedArchive, SeededFlipsOverTheMetadataReadBackOrFail) {
  for (const ArchiveForm& form :
       {kArchiveForms[0], kArchiveForms[1], kArchiveForms[2], kArchiveForms[3]}) {
    SCOPED_TRACE(form.name);
    TwoPoints points(form);
    std::mt19937_64 random(7);
    int failed = 0;
    int passedOver = 0;
    for (auto& [name, content] : points.archive.dir.Volume().files) {
      const Bytes original = content->bytes;
      // The first volume's header and a container's metadata copies, then what ends a volume.
      const size_t head = std::min<size_t>(original.size(), 3 * 4096);
      const size_t tail = std::min<size_t>(original.size(), 3000);
      for (int flip = 0; flip < 100; ++flip) {
        const size_t at = flip % 2 == 0 ? random() % head : original.size() - 1 - random() % tail;
        content->bytes = original;
        content->bytes[at] ^= uint8_t(1U << (random() % 8));
        const std::optional<Outcome> outcome = Look(points.archive);
        if (!outcome) {
          ++failed;
          continue;
        }
        if (*outcome == points.sound) {
          continue;
        }
        // The earlier commit, as it was, and the check says so.
        EXPECT_TRUE(outcome->contents == std::vector<Bytes>{points.first}) << "flip at " << at;
        EXPECT_CODE(Check(points.archive), ResizerError::CommitPassedOver) << "flip at " << at;
        ++passedOver;
      }
      content->bytes = original;
    }
    EXPECT_GT(failed + passedOver, 0);
  }
}

}  // namespace
}  // namespace resizer
