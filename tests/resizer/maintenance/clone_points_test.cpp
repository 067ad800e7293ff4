#include <map>
#include <set>

#include "common/byte_view.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/image_reader_imp.h"
#include "resizer/builder/test_archive.h"
#include "resizer/maintenance/require.h"
#include "support/archive/new_archive.h"
#include "support/host.h"
#include "support/image/test_image.h"
#include "support/image/writer_samples.h"

namespace resizer {
namespace {

Common::Error Clone(BackupImageReader& source, BackupImageBuilder& target,
                    std::vector<uint32_t> indices, const CancelFlag* cancel = nullptr) {
  return source.ClonePoints(target, indices, cancel, nullptr, false);
}

Common::Error Clone(TestArchive& source, TestArchive& target, std::vector<uint32_t> indices) {
  return Clone(*source.Reader(), *target.Builder(), std::move(indices));
}

struct Point {
  std::u16string name;
  std::vector<Bytes> partitions;
  bool operator==(const Point&) const = default;
};

// What every point of the image holds, as read back.
std::vector<Point> Points(BackupImageReader& reader) {
  std::vector<Point> points;
  for (uint32_t index = 0; index < reader.GetItemCount(); ++index) {
    if (reader.GetItemType(index) == ImageItemType::PointInTime) {
      points.push_back({std::u16string(reader.GetPitName(index)), {}});
    } else if (reader.GetItemType(index) == ImageItemType::Partition) {
      points.back().partitions.push_back(ReadPartition(reader, index));
    }
  }
  return points;
}
std::vector<Point> Points(TestArchive& archive) {
  return Points(*archive.Reader());
}

// The sizes of the archive's files and where its list lies. A container rewrites its own
// metadata whenever it is opened, so the bytes themselves change.
std::map<std::u16string, uint64_t> Files(MemoryDir& dir) {
  std::map<std::u16string, uint64_t> files;
  for (const auto& [name, content] : dir.Volume().files) {
    files[name] = content->bytes.size();
  }
  return files;
}

// An archive that can be flushed only once, as it says when asked.
class SingleFlushArchive final : public rio_file {
 public:
  explicit SingleFlushArchive(std::unique_ptr<rio_file> inner) : inner_(std::move(inner)) {}

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    Forward(*inner_, [&] { inner_->Read(buffer, done); });
  }
  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    Forward(*inner_, [&] { inner_->Write(data, done); });
  }
  void Flush() override {
    Forward(*inner_, [&] { inner_->Flush(); });
  }
  void Rewind() override {
    Forward(*inner_, [&] { inner_->Rewind(); });
  }
  uint64_t Size() override {
    return Forward(*inner_, [&] { return inner_->Size(); });
  }
  uint64_t Seek(int64_t position) override {
    return Forward(*inner_, [&] { return inner_->Seek(position); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Forward(*inner_, [&] { return inner_->SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Forward(*inner_, [&] { return inner_->SeekEnd(delta); });
  }
  void Truncate(uint64_t size) override {
    Forward(*inner_, [&] { inner_->Truncate(size); });
  }
  void IOCTL(ControlRequest& request) override {
    if (auto* target = request.As<backupmedia::TargetInfoRequest>()) {
      target->info = &info_;
      return;
    }
    Forward(*inner_, [&] { inner_->IOCTL(request); });
  }

 private:
  const std::unique_ptr<rio_file> inner_;
  const backupmedia::TargetInfo info_ = {backupmedia::TargetInfo::kSingleFlushKind};
};

// The trailers in the archive's one file, each of which ends a saved list.
size_t TrailerCount(TestArchive& archive) {
  const le32 magic = TrailerFooter::kMagic;
  const ConstByteSpan needle = AsBytes(magic);
  size_t count = 0;
  for (const auto& [name, content] : archive.dir.Volume().files) {
    const Bytes& bytes = content->bytes;
    for (auto from = bytes.begin();;) {
      const auto found = std::search(from, bytes.end(), needle.begin(), needle.end());
      if (found == bytes.end()) {
        break;
      }
      ++count;
      from = found + 1;
    }
  }
  return count;
}

// Three points of one partition, each sharing chunks with the one before. Item 2k is point k.
struct ThreePoints {
  explicit ThreePoints(const ArchiveForm& form) : archive(form) {
    archive.options.space.volumeSizeLimit = 40 * kKiB;
    // A new volume set is readable only once it is opened again.
    for (size_t point = 0; point < 3; ++point) {
      const auto builder = archive.Builder();
      Require(builder->SetName(expected[point].name));
      Require(TestArchive::Commit(*builder, expected[point].partitions[0]));
    }
  }

  TestArchive archive;
  const std::vector<Point> expected = {{u"first", {Chunks("abAB0cCa")}},
                                       {u"second", {Chunks("abAD0cCe")}},
                                       {u"third", {Chunks("fbAD0cGe")}}};
};

TEST(ClonePoints, EveryArchiveFormReadsLikeItsSourceBesideTheTargetsOwnPoints) {
  const std::pair<size_t, size_t> pairs[] = {{0, 3}, {3, 0}, {4, 2}, {1, 4}, {2, 1}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(testing::Message()
                 << kArchiveForms[from].name << " into " << kArchiveForms[to].name);
    ThreePoints source(kArchiveForms[from]);
    TestArchive target(kArchiveForms[to]);
    target.options.space.volumeSizeLimit = 48 * kKiB;
    const Bytes own = Chunks("abXY");
    {
      const auto builder = target.Builder();
      Require(builder->SetName(u"own"));
      Require(TestArchive::Commit(*builder, own));
    }
    // The first point cloned into a target with points of its own takes the builder's kind, the
    // later ones their own.
    target.options.parameters.pointKind = PointKind::Differential;
    ASSERT_OK(Clone(source.archive, target, {4, 0, 2, 0}));

    std::vector<Point> expected = {{u"own", {own}}};
    expected.insert(expected.end(), source.expected.begin(), source.expected.end());
    EXPECT_TRUE(Points(target) == expected);
    const auto copy = target.Reader();
    const auto original = source.archive.Reader();
    EXPECT_EQ(copy->GetPitKind(2), PointKind::Differential);
    EXPECT_EQ(copy->GetPitKind(4), original->GetPitKind(2));
    EXPECT_EQ(copy->GetPitKind(6), original->GetPitKind(4));
    EXPECT_OK(target.Reader()->CheckArchive(nullptr, nullptr));
  }
}

// Hard disks with and without sectors, a volume group, and extra files with and without data.
TEST(ClonePoints, CopiesEveryKindOfItem) {
  TestArchive source;
  TestDisk disk(400);
  disk.Poke(0, RandomBytes(100 * 512, 'd'));
  disk.Poke(300 * 512, CompressibleBytes(50 * 512, 'e'));
  const HardDiskDescription description = {.lastSector = disk.GetLastSector(), .sectorSize = 512};
  const Fdisk::SectorRegion ranges[] = {{0, 120}, {290, 70}};
  const Bytes notes = Chunks("aF");
  const Bytes partition = Chunks("aBc");
  {
    const auto builder = source.Builder();
    builder->AddHardDisk(1, disk, description, ranges);
    builder->AddHardDisk(2, disk, description, {});
    builder->AddVolumeGroup({.members = {1, 2}});
    builder->AddExtraFile({u"notes", notes.size()}, std::make_unique<MemoryFile>(notes));
    builder->AddExtraFile({u"empty"}, std::make_unique<MemoryFile>(Bytes()));
    TestDisk volume(partition);
    builder->AddPartitionFromDisk(1, DescribeVolume(volume), {}, false);
    Require(builder->CommitBackup());
  }
  TestArchive target;
  ASSERT_OK(Clone(source, target, {0}));

  const auto original = source.Reader();
  const auto copy = target.Reader();
  ASSERT_EQ(copy->GetItemCount(), original->GetItemCount());
  for (uint32_t index = 0; index < copy->GetItemCount(); ++index) {
    SCOPED_TRACE(index);
    ASSERT_EQ(copy->GetItemType(index), original->GetItemType(index));
  }
  const auto copiedDisk = copy->OpenHardDisk(1);
  ASSERT_NE(copiedDisk, nullptr);
  Bytes sectors(120 * 512);
  ASSERT_OK(copiedDisk->ReadSectors(0, sectors));
  EXPECT_TRUE(sectors == disk.Peek(0, sectors.size()));
  Bytes tail(70 * 512);
  ASSERT_OK(copiedDisk->ReadSectors(290, tail));
  EXPECT_TRUE(tail == disk.Peek(290 * 512, tail.size()));
  HardDiskDescription empty;
  Region map;
  ASSERT_OK(copy->GetHardDiskImageParameters(2, empty, map));
  EXPECT_EQ(empty.sectorsBackedUp, 0);
  VolumeGroupDescription group;
  ASSERT_OK(copy->GetVolumeGroupParameters(3, group));
  EXPECT_EQ(group.members, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(ReadWholeFile(*copy->OpenExtraFile(4)) == notes);
  ExtraFileDescription file;
  ASSERT_OK(copy->GetExtraFileImageParameters(5, file, map));
  EXPECT_EQ(file.name, u"empty");
  EXPECT_TRUE(map.Empty());
  EXPECT_TRUE(ReadPartition(*copy, 6) == partition);
  EXPECT_OK(copy->CheckArchive(nullptr, nullptr));
}

// Sources and targets that deduplicate differently, or compress differently. Chunks that repeat
// make whole-chunk deduplication refer to one stored chunk from several entries.
TEST(ClonePoints, ConvertsBetweenDeduplicationModesAndCompressions) {
  enum class Dedup { None, Blocks, Chunks };
  struct Case {
    const char* name;
    Dedup source;
    Dedup target;
    uint32_t sourceCompression = compression::kFastZip;
    uint32_t targetCompression = compression::kFastZip;
  };
  const Case cases[] = {
      {"plain into blocks", Dedup::None, Dedup::Blocks},
      {"plain into whole chunks", Dedup::None, Dedup::Chunks},
      {"blocks into plain", Dedup::Blocks, Dedup::None},
      {"whole chunks into plain", Dedup::Chunks, Dedup::None},
      {"blocks into whole chunks", Dedup::Blocks, Dedup::Chunks},
      {"whole chunks into blocks", Dedup::Chunks, Dedup::Blocks},
      {"blocks into blocks", Dedup::Blocks, Dedup::Blocks},
      {"whole chunks into whole chunks", Dedup::Chunks, Dedup::Chunks},
      {"stored into compressed blocks", Dedup::None, Dedup::Blocks, compression::kStored},
      {"compressed into stored blocks", Dedup::None, Dedup::Blocks, compression::kFastZip,
       compression::kStored},
      {"stored whole chunks into plain", Dedup::Chunks, Dedup::None, compression::kStored,
       compression::kZlibBest},
  };
  const auto configure = [](TestArchive& archive, TestHashStorage& storage, Dedup mode,
                            uint32_t algorithm) {
    archive.options.parameters.compression = algorithm;
    if (mode != Dedup::None) {
      archive.storage = &storage;
      archive.options.parameters.deduplication = DeduplicationScope::Parent;
      archive.options.parameters.wholeChunkDeduplication = mode == Dedup::Chunks;
    }
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestHashStorage sourceStore;
    TestHashStorage targetStore;
    TestArchive source;
    configure(source, sourceStore, test.source, test.sourceCompression);
    const std::vector<Point> expected = {{u"one", {Chunks("aAbBAAa0")}},
                                         {u"two", {Chunks("aAcCAAcC")}}};
    for (const Point& point : expected) {
      const auto builder = source.Builder();
      Require(builder->SetName(point.name));
      Require(TestArchive::Commit(*builder, point.partitions[0]));
    }
    TestArchive target(kArchiveForms[3]);
    configure(target, targetStore, test.target, test.targetCompression);
    ASSERT_OK(Clone(source, target, {0, 2}));
    EXPECT_TRUE(Points(target) == expected);
    const auto reader = target.Reader();
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
    if (test.source == Dedup::Chunks && test.target == Dedup::None) {
      // The store's chunks are written once each; the three copies of A would add two chunks.
      const uint64_t once = test.sourceCompression == compression::kStored ? 5 : 4;
      EXPECT_LT(reader->GetPitDataSize(0), once * kChunk);
    }
    if (test.target != Dedup::None) {
      EXPECT_GT(targetStore.flushes, 0);
    }
  }
}

// Without the source's store its references can only be copied as they are.
TEST(ClonePoints, ADeduplicatedSourceWithoutItsStoreIsCopiedAsItIsOrRefused) {
  TestHashStorage sourceStore;
  TestHashStorage targetStore;
  TestArchive source;
  source.storage = &sourceStore;
  source.options.parameters.wholeChunkDeduplication = true;
  ASSERT_OK(source.BackUp(Chunks("aAbB")));
  TestArchive target;
  target.storage = &targetStore;
  ASSERT_OK(target.BackUp(Chunks("c")));
  const auto files = Files(target.dir);
  const std::vector<Point> before = Points(target);
  const auto reader = source.Reader();
  reader->SetDedupSource(nullptr);
  EXPECT_CODE(Clone(*reader, *target.Builder(), {0}), ResizerError::DedupInvalid);
  EXPECT_TRUE(Files(target.dir) == files);
  EXPECT_TRUE(Points(target) == before);

  TestArchive plain;
  ASSERT_OK(Clone(*reader, *plain.Builder(), {0}));
  plain.storage = &sourceStore;
  EXPECT_TRUE(Points(plain) == Points(source));
  EXPECT_EQ(plain.Reader()->GetPitFirstNameValue(0), source.Reader()->GetPitFirstNameValue(0));
}

// A point cloned after another of the same partition refers to the chunks that the first brought.
TEST(ClonePoints, ALaterCloneWritesOnlyWhatTheTargetLacks) {
  for (const bool deduplicate : {false, true}) {
    SCOPED_TRACE(deduplicate ? "deduplicating target" : "plain target");
    ThreePoints source(kArchiveForms[2]);
    TestHashStorage storage;
    TestArchive target;
    if (deduplicate) {
      target.storage = &storage;
      target.options.parameters.deduplication = DeduplicationScope::AllPoints;
    }
    ASSERT_OK(Clone(source.archive, target, {0}));
    ASSERT_OK(Clone(source.archive, target, {2}));
    ASSERT_OK(Clone(source.archive, target, {4}));
    EXPECT_TRUE(Points(target) == source.expected);
    const auto reader = target.Reader();
    // The second and third points bring one random chunk each, and a little text.
    EXPECT_LT(reader->GetPitDataSize(2), 2 * kChunk);
    EXPECT_LT(reader->GetPitDataSize(4), 3 * kChunk);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
  }
}

// The builder keeps nothing of a cloning that would trouble the next commit or cloning.
TEST(ClonePoints, OneBuilderClonesCommitsAndClonesAgain) {
  ThreePoints source(kArchiveForms[2]);
  TestArchive target;
  const Bytes own = Chunks("abAD0cXY");
  {
    const auto builder = target.Builder();
    const auto reader = source.archive.Reader();
    ASSERT_OK(Clone(*reader, *builder, {0}));
    Require(builder->SetName(u"own"));
    ASSERT_OK(TestArchive::Commit(*builder, own));
    ASSERT_OK(Clone(*reader, *builder, {2, 4}));
  }
  const std::vector<Point> expected = {
      source.expected[0], {u"own", {own}}, source.expected[1], source.expected[2]};
  EXPECT_TRUE(Points(target) == expected);
}

// What each item of the image holds, as read back: partitions whole, the stored sectors of
// disks, extra files whole. Volume groups and points hold nothing here.
std::vector<std::pair<ImageItemType, Bytes>> Items(BackupImageReader& reader) {
  std::vector<std::pair<ImageItemType, Bytes>> items;
  for (uint32_t index = 0; index < reader.GetItemCount(); ++index) {
    const ImageItemType type = reader.GetItemType(index);
    Bytes content;
    if (type == ImageItemType::Partition) {
      content = ReadPartition(reader, index);
    } else if (type == ImageItemType::HardDisk) {
      // Sector by sector, since a disk holds only the sectors that were backed up; the second
      // run crosses the highest position that a 16-byte entry can hold.
      const auto disk = reader.OpenHardDisk(index);
      for (const uint64_t first : {uint64_t{0}, (uint64_t{1} << 32) - 2}) {
        for (uint64_t sector = first; sector < first + 32 && sector <= disk->GetLastSector();
             ++sector) {
          Bytes bytes(512);
          content.push_back(disk->ReadSectors(sector, bytes) ? 0 : 1);
          Append(content, bytes);
        }
      }
    } else if (type == ImageItemType::ExtraFile) {
      if (const auto file = reader.OpenExtraFile(index)) {
        content = ReadWholeFile(*file);
      }
    }
    items.emplace_back(type, std::move(content));
  }
  return items;
}

// The forms of an independent writer: narrow, variable and tree-type maps, with their store, and
// an image with every kind of item; into targets that store chunks in each of the three ways.
TEST(ClonePoints, ClonesTheFormsOfAnIndependentWriter) {
  enum class Target { Plain, Blocks, Chunks };
  const TempDir folder;
  MakeWriterSamples(folder);
  std::vector<std::string> forms(std::begin(kWriterForms), std::end(kWriterForms));
  forms.emplace_back("catalogue");
  for (const Target kind : {Target::Plain, Target::Blocks, Target::Chunks}) {
    for (const std::string& form : forms) {
      SCOPED_TRACE(testing::Message() << form << " into target " << static_cast<int>(kind));
      TestDedupSource pool;
      const auto reader = OpenWriterSample(folder, form, pool);
      TestHashStorage storage;
      TestArchive target;
      if (kind != Target::Plain) {
        target.storage = &storage;
        target.options.parameters.deduplication = DeduplicationScope::AllPoints;
        target.options.parameters.wholeChunkDeduplication = kind == Target::Chunks;
      }
      // One point at a time: the points of the image with every kind of item come from two
      // machines.
      for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
        if (reader->GetItemType(index) == ImageItemType::PointInTime) {
          ASSERT_OK(Clone(*reader, *target.Builder(), {index}));
        }
      }
      EXPECT_TRUE(Items(*target.Reader()) == Items(*reader));
      EXPECT_OK(target.Reader()->CheckArchive(nullptr, nullptr));
    }
  }
}

// A tree-type map becomes a map of the chunks that it holds, so the bits that mark metadata chunks
// move with their chunks: chunk numbers 1, 3, 4 and 11 of the writer's tree are marked.
TEST(ClonePoints, MetadataMarksFollowTheChunksOfATree) {
  const TempDir folder;
  MakeWriterSamples(folder);
  TestDedupSource pool;
  const auto reader = OpenWriterSample(folder, "tree_metadata", pool);
  TestArchive target;
  ASSERT_OK(Clone(*reader, *target.Builder(), {0}));

  const auto copy = target.Reader();
  auto& image = dynamic_cast<BackupImageReaderImp&>(*copy);
  const PartitionRegions& regions = image.Find<PartitionItem>(1)->regions;
  const SequentialChunkMap map = SequentialChunkMap::Load(image.Archive(), regions.map);
  const Bitmap marked = LoadBitmap(image.Archive(), regions.metadataChunks);
  const std::set<uint64_t> metadata = {1, 3, 4, 11};
  ASSERT_EQ(map.entries.size(), 7);  // Chunks 2 and 5 to 8 hold nothing.
  for (size_t entry = 0; entry < map.entries.size(); ++entry) {
    const uint64_t chunk = map.entries[entry].position / map.blocksPerChunk;
    SCOPED_TRACE(chunk);
    EXPECT_EQ(entry < marked.Size() && marked.Test(entry), metadata.contains(chunk));
  }
}

TEST(ClonePoints, RefusalsLeaveTheTargetAsItWas) {
  ThreePoints source(kArchiveForms[2]);
  TestArchive target(kArchiveForms[3]);
  ASSERT_OK(target.BackUp(Chunks("abXY")));
  const std::vector<Point> before = Points(target);
  const auto files = Files(target.dir);
  const auto reader = source.archive.Reader();

  // Requests that name no point are the caller's to mend.
  struct Case {
    const char* name;
    std::vector<uint32_t> indices;
    FileError code;
  };
  const Case cases[] = {
      {"no points", {}, FileError::InvalidUsage},
      {"a partition", {0, 1}, FileError::InvalidUsage},
      {"past the end", {6}, FileError::NotFound},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_CODE(Clone(*reader, *target.Builder(), test.indices), test.code);
  }
  {
    const auto builder = target.Builder();
    TestDisk disk(Chunks("ab"));
    builder->AddPartitionFromDisk(1, DescribeVolume(disk), {}, false);
    EXPECT_EQ(Clone(*reader, *builder, {0}).Message(),
              u"Internal error: It's impossible to add new slices while current slice is not "
              u"closed");
  }
  {
    const CancelFlag cancel = true;
    EXPECT_CODE(Clone(*reader, *target.Builder(), {0, 2}, &cancel), ResizerError::Canceled);
  }
  // A locked target would look empty and lose its points to the new list.
  target.options.password.clear();
  EXPECT_EQ(Clone(*reader, *target.Builder(), {0}).Message(), u"Internal error: password required");
  target.options.password = u"secret";
  EXPECT_TRUE(Files(target.dir) == files);
  EXPECT_TRUE(Points(target) == before);

  TestArchive locked(kArchiveForms[3]);
  ASSERT_OK(locked.BackUp(Chunks("ab")));
  locked.options.password.clear();
  EXPECT_EQ(Clone(*locked.Reader(), *target.Builder(), {0}).Message(),
            u"Internal error: password required");
  EXPECT_TRUE(Points(target) == before);
}

// A tree's chunks are read through the tree, not in the sweep over the source, and cancelling
// stops them too.
TEST(ClonePoints, CancellingStopsTheChunksOfATree) {
  const TempDir folder;
  MakeWriterSamples(folder);
  TestDedupSource pool;
  const auto reader = OpenWriterSample(folder, "tree", pool);
  // A target without partitions, which offers no parents whose loading would stop first.
  TestArchive target;
  {
    const auto builder = target.Builder();
    const Bytes notes = Chunks("a");
    builder->AddExtraFile({u"notes", notes.size()}, std::make_unique<MemoryFile>(notes));
    Require(builder->CommitBackup());
  }
  const std::vector<Point> before = Points(target);
  const CancelFlag cancel = true;
  EXPECT_CODE(Clone(*reader, *target.Builder(), {0}, &cancel), ResizerError::Canceled);
  EXPECT_TRUE(Points(target) == before);
}

TEST(ClonePoints, PointsOfDifferentMachinesAreRefusedBeforeAnythingIsWritten) {
  TestArchive source;
  for (uint8_t machine = 1; machine <= 2; ++machine) {
    const auto builder = source.Builder();
    ASSERT_OK(builder->SetImageChangesId({machine}));
    Require(TestArchive::Commit(*builder, Chunks("aB")));
  }
  TestArchive target;
  ASSERT_OK(target.BackUp(Chunks("c")));
  const auto files = Files(target.dir);
  EXPECT_EQ(Clone(source, target, {0, 2}).Message(),
            u"Internal error: Cloning several pits from different machines is not supported");
  EXPECT_TRUE(Files(target.dir) == files);
}

TEST(ClonePoints, AFailedWriteLeavesTheTargetAsItWas) {
  for (uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    ThreePoints source(kArchiveForms[2]);
    TestArchive target(kArchiveForms[2]);
    ASSERT_OK(target.BackUp(Chunks("abXY")));
    const std::vector<Point> before = Points(target);
    {
      const auto builder = target.Builder();
      target.dir.Volume().faults->FailNth(nth, FaultPlan::kWrite | FaultPlan::kFlush);
      EXPECT_TRUE(Clone(*source.archive.Reader(), *builder, {0, 2, 4}));
    }
    target.dir.Volume().faults->Disarm();
    // Each point is saved as soon as it is cloned; a later failure keeps it.
    std::vector<Point> firstSaved = before;
    firstSaved.push_back(source.expected[0]);
    const std::vector<Point> after = Points(target);
    EXPECT_TRUE(after == before || (nth > 3 && after == firstSaved));
    ASSERT_OK(Clone(source.archive, target, {0}));
    EXPECT_EQ(Points(target).size(), after.size() + 1);
  }
}

// A digest list that is one digest short, or a chunk shorter than its bitmap, is damage, not
// something to read past.
TEST(ClonePoints, ADigestListOrAChunkTooShortIsCorruption) {
  ThreePoints source(kArchiveForms[2]);
  const auto reader = source.archive.Reader();
  dynamic_cast<ImageList&>(*reader).Find<PartitionItem>(3)->regions.digests.size -= 16;
  TestArchive target;
  EXPECT_CODE(Clone(*reader, *target.Builder(), {2}), ResizerError::CorruptImage);

  const TempDir folder;
  MakeWriterSamples(folder);
  TestDedupSource pool;
  TestArchive other;
  EXPECT_CODE(Clone(*OpenWriterSample(folder, "short_chunk", pool), *other.Builder(), {0}),
              ResizerError::CorruptImage);
}

// Points that share chunks in the source share them in the target: nothing is copied twice.
TEST(ClonePoints, KeepsKindsAndIdsAndCopiesSharedChunksOnce) {
  ThreePoints source(kArchiveForms[2]);
  TestArchive target;
  ASSERT_OK(Clone(source.archive, target, {0, 2, 4}));
  TestArchive renamed;
  const uint32_t first[] = {0};
  ASSERT_OK(source.archive.Reader()->ClonePoints(*renamed.Builder(), first, nullptr, nullptr,
                                                 /*newImageIds=*/true));
  const auto original = source.archive.Reader();
  const auto copy = target.Reader();
  for (uint32_t point = 0; point < 6; point += 2) {
    SCOPED_TRACE(point);
    // Only the padding between chunks may differ.
    EXPECT_LE(copy->GetPitDataSize(point), original->GetPitDataSize(point) + 64);
    EXPECT_EQ(*copy->GetPitId(point), *original->GetPitId(point));
    EXPECT_EQ(copy->GetPitTime(point), original->GetPitTime(point));
  }
  EXPECT_EQ(copy->GetPitKind(0), PointKind::Full);
  EXPECT_EQ(copy->GetPitKind(2), original->GetPitKind(2));
  EXPECT_NE(*renamed.Reader()->GetPitId(0), *original->GetPitId(0));
}

// Progress counts the stored bytes of the chunks to copy, wherever they lie in the source: the
// last point's chunks are spread over the whole archive.
TEST(ClonePoints, ProgressCountsTheBytesOfTheChunksCopied) {
  ThreePoints source(kArchiveForms[2]);
  const auto reader = source.archive.Reader();
  auto& image = dynamic_cast<BackupImageReaderImp&>(*reader);
  std::map<uint64_t, uint64_t> chunks;
  for (const ChunkEntry& entry :
       SequentialChunkMap::Load(image.Archive(), image.Find<PartitionItem>(5)->regions.map)
           .entries) {
    chunks[entry.offset] = entry.size;
  }
  uint64_t stored = 0;
  for (const auto& [offset, size] : chunks) {
    stored += size;
  }
  TestArchive target;
  WarningLog log;
  const uint32_t last[] = {4};
  ASSERT_OK(reader->ClonePoints(*target.Builder(), last, nullptr, &log, false));
  EXPECT_EQ(log.lastTick, Progress::kScale);
  EXPECT_EQ(log.lastBytes, stored);
}

// An archive that takes one flush gets one list, after the last point; others one per point.
TEST(ClonePoints, SavesOnceIntoAnArchiveThatTakesOneFlush) {
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "one flush" : "several flushes");
    ThreePoints source(kArchiveForms[2]);
    TestArchive target(kArchiveForms[0]);
    {
      std::unique_ptr<rio_file> file =
          CreateArchive(target.options.kind, target.dir, TestArchive::kName, target.options.space);
      if (once) {
        file = std::make_unique<SingleFlushArchive>(std::move(file));
      }
      const auto builder = OpenBuilder(std::move(file), target.options);
      ASSERT_OK(Clone(*source.archive.Reader(), *builder, {0, 2, 4}));
    }
    EXPECT_EQ(TrailerCount(target), once ? 1 : 3);
    EXPECT_TRUE(Points(target) == source.expected);
  }
}

// An edit keeps its kind wherever the list can store one, so that later backups of its volume do
// not trust their file digests where it wrote; the first point of a list is stored without a kind.
TEST(ClonePoints, AnEditStaysAnEditUnlessItBecomesTheFirstPoint) {
  TestArchive source;
  const Bytes contents[] = {Chunks("abc"), Chunks("aBc"), Chunks("aBC")};
  Require(source.BackUp(contents[0]));
  for (uint32_t item = 1; item <= 3; item += 2) {
    TestDisk edited(contents[item / 2 + 1]);
    TestTracker tracker(contents[item / 2], edited.Content());
    Require(source.Save(item, edited, &tracker));
  }
  struct Case {
    const char* name;
    bool targetHoldsAPoint;
    std::vector<uint32_t> points;
    std::vector<PointKind> kinds;
  };
  using enum PointKind;
  const Case cases[] = {
      {"alone into an empty archive", false, {2}, {Full}},
      {"with the edit made of it into an empty archive", false, {2, 4}, {Full, Edited}},
      {"alone into an archive that holds a point", true, {2}, {Edited}},
      {"with its source and the edit made of it into an archive that holds a point",
       true,
       {0, 2, 4},
       {Incremental, Edited, Edited}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestArchive target;
    if (test.targetHoldsAPoint) {
      Require(target.BackUp(Chunks("xyz")));
    }
    ASSERT_OK(Clone(source, target, test.points));
    const auto reader = target.Reader();
    const uint32_t first = test.targetHoldsAPoint ? 2 : 0;
    ASSERT_EQ(reader->GetItemCount(), first + 2 * test.points.size());
    for (size_t i = 0; i < test.points.size(); ++i) {
      EXPECT_EQ(reader->GetPitKind(first + 2 * static_cast<uint32_t>(i)), test.kinds[i]) << i;
      EXPECT_TRUE(ReadPartition(*reader, first + 2 * static_cast<uint32_t>(i) + 1) ==
                  contents[test.points[i] / 2]);
    }
  }
}

}  // namespace
}  // namespace resizer
