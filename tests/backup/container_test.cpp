/*
 * Drives the container archive on a simulated disk whose sector size, capacity, faults and power
 * cuts the tests control. Typically Create lays out an archive, a writer changes and flushes it,
 * and the content is read back and compared with the bytes written. Blocks 1 and 2 hold the two
 * metadata copies and data starts at block 3. Another opener sees only what a commit has made
 * current, which is why tests flush before they compare. Where an operation must be refused, the
 * files are copied beforehand and compared afterwards, since a refusal may change nothing.
 */
#include <algorithm>
#include <optional>

#include "backup/archive_fixture.h"
#include "backup/archive_reader.h"
#include "backup/container_api.h"
#include "backup/container_format.h"
#include "backup/container_node.h"
#include "backup/container_volumes.h"
#include "common/byte_view.h"
#include "file/control.h"

namespace backupmedia {
namespace {

constexpr ArchiveKind kContainer = ArchiveKind::Container;
constexpr size_t kBlock = 512;

// Create must run before anything that uses first_, the name of the file that holds the metadata.
class Container : public ArchiveTest {
 protected:
  // Starts from an empty disk, so a test can call it once per case. Without an argument the blocks
  // have 512 bytes and there is one file; an explicit {} takes the shape's own defaults instead.
  void Create(ContainerShape shape = {.blockSize = kBlock}) {
    disk_.files.clear();
    first_ = shape.volumeBlocks == 0 ? u"arch.ext" : u"arch1.ext";
    CreateContainer(dir_, first_, shape);
  }

  // The name without a number also opens a split container, whose first file is arch1.ext.
  std::unique_ptr<rio_file> OpenWriter(const FileSpaceParams& params = {}) {
    return AppendToArchive(kContainer, dir_, u"arch.ext", params);
  }

  void Overwrite(rio_file& archive, ConstByteSpan data) {
    // A newly opened writer stands at the end of the content, so without this the data would be
    // appended.
    archive.Rewind();
    WriteAndFlush(archive, data);
  }

  template <class Edit>
  void EditMetadata(Edit edit) {
    // Either copy may be the current one, so both get the same edit. Sealing comes last because it
    // has to cover the edited bytes.
    for (const size_t number : {1, 2}) {
      const ByteSpan block = ByteSpan(FileBytes(first_)).subspan(number * kBlock, kBlock);
      edit(MutableByteView(block).At<MetadataHeader>(), block);
      SealMetadataBlock(block);
    }
  }

  std::u16string first_;
};

void Deallocate(rio_file& archive, uint64_t offset, uint64_t length) {
  SparseDataRequest request;
  request.offset = offset;
  request.length = length;
  archive.IOCTL(request);
}

// The field blocks bounds the offsets that the model test draws, counted in blocks of the shape.
// Writes may run somewhat past that bound.
struct ModelCase {
  const char* name;
  ContainerShape shape;
  uint32_t sectorSize;
  size_t blocks;
};

class ContainerModel : public Container, public testing::WithParamInterface<ModelCase> {};

// Applies 1500 random operations both to the archive and to a plain byte vector, and compares the
// whole content every 500 steps. The seeds are fixed, so a failing step number can be reproduced.
TEST_P(ContainerModel, BehavesLikeAByteArrayAndAccountsForEveryBlock) {
  const ModelCase& param = GetParam();
  const size_t block = param.shape.blockSize;
  disk_.sectorSize = param.sectorSize;
  Create(param.shape);
  auto archive = OpenWriter();
  TestRandom random(1);
  Bytes model;
  const auto write = [&](size_t offset, size_t size) {
    const Bytes data = RandomBytes(size, random.Next());
    archive->Seek(offset);
    archive->Write(data);
    // A write behind the end leaves a gap. The resize fills it with zeros, and the archive must
    // read the same there.
    model.resize(std::max(model.size(), offset + size));
    CopyBytes(ByteSpan(model).subspan(offset), data);
  };

  for (int step = 1; step <= 1500; ++step) {
    // One operation in twenty may span up to a quarter of the range; the others stay within three
    // blocks.
    const size_t offset = random.Below(param.blocks * block);
    const size_t size =
        random.Between(1, random.Below(20) == 0 ? param.blocks * block / 4 : 3 * block);
    const uint64_t action = random.Below(1000);
    if (action < 600) {
      write(offset, size);
    } else if (action < 800 && offset < model.size()) {
      Bytes buffer(std::min(size, model.size() - offset));
      archive->Seek(offset);
      archive->Read(buffer);
      ASSERT_TRUE(EqualBytes(buffer, ByteSpan(model).subspan(offset, buffer.size()))) << step;
    } else if (action < 900) {
      Deallocate(*archive, offset, size);
      // Only blocks that lie wholly in the range become zero; the partial ones at its ends keep
      // their data. With blocks of 512, offset 100 and size 1500, the end 1600 is rounded down to
      // 1536 and the start up to 512, so bytes 512 to 1535 are cleared.
      const size_t end = std::min(AlignDown(offset + size, block), model.size());
      for (size_t i = AlignUp(offset, block); i < end; ++i)
        model[i] = 0;
    } else if (action < 905) {
      // The offset may also lie behind the end, so this grows the archive as well, with zeros.
      archive->Truncate(offset);
      model.resize(offset);
    } else if (action < 910) {
      // Scattered blocks make for many runs.
      for (size_t i = 0; i < param.blocks; ++i)
        write(random.Below(param.blocks) * block, 1);
    } else {
      archive->Flush();
      ASSERT_OK(archive->GetError()) << step;
      if (action % 8 == 0) {
        // The old writer must be gone before the next one opens, as a container admits one at a
        // time. The assignment alone would open the new one first.
        archive.reset();
        archive = OpenWriter();
      }
    }
    ASSERT_OK(archive->GetError()) << step;
    if (step % 500 == 0) {
      // Both reads below open the archive anew and see committed data only.
      archive->Flush();
      EXPECT_SAME_BYTES(ReadWithOracle(kContainer), model) << step;
      EXPECT_SAME_BYTES(Content(kContainer), model) << step;
    }
  }
}

// TinyVolumes has three blocks to a volume. Behind the first volume one of them is the header, so
// two are left for content, and 150 blocks spread over dozens of files.
INSTANTIATE_TEST_SUITE_P(Shapes, ContainerModel,
                         testing::Values(ModelCase{"DeepTrees", {kBlock, 0, 56, 32}, 0, 3000},
                                         ModelCase{"TinyVolumes", {kBlock, 3, 56, 32}, 512, 150},
                                         ModelCase{
                                             "HeaderWithoutMark", {kBlock, 40, 48, 32}, 512, 600},
                                         ModelCase{"LargeSectors", {4096}, 4096, 400}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Container, ANewOneIsEmptyAndDurableAndReplacesNothing) {
  const auto create = [&](const ContainerGeometry& geometry) {
    ContainerVolumes::Create(dir_.OpenRioDir(), u"arch.ext", geometry);
  };
  const Bytes data = RandomBytes(5000);
  // From here on a power cut drops whatever wasn't flushed, so what is found after it was made
  // durable by the creation itself.
  disk_.TrackUnflushedChanges();
  for (const ContainerGeometry geometry : {ContainerGeometry{4096, 0}, {kBlock, 3}}) {
    disk_.files.clear();
    create(geometry);
    disk_.CutPower(PowerCut::DropAll);
    ASSERT_EQ(FileNames(), Names{geometry.IsSplit() ? u"arch1.ext" : u"arch.ext"});
    const ConstByteSpan file = FileBytes(FileNames()[0]);
    // The second span runs to the end of the file. The comparison therefore shows that both
    // metadata copies are equal and also that a new container ends after block 2.
    EXPECT_SAME_BYTES(file.subspan(geometry.blockSize, geometry.blockSize),
                      file.subspan(2 * geometry.blockSize));
    EXPECT_EQ(ReadWithOracle(kContainer), Bytes());

    WriteAndFlush(*OpenWriter(), data);
    EXPECT_THROWS_CODE(create(geometry), FileError::AlreadyExists);
    EXPECT_SAME_BYTES(ReadWithOracle(kContainer), data);
  }
  // Three blocks are the fewest for a volume, as the first one must hold blocks 0 to 2.
  EXPECT_THROWS_CODE(create({kBlock, 2}), FileError::InvalidUsage);
}

TEST_F(Container, AFullDiskIsPutToTheCallbackAndTheWriteGoesOnWhereItStopped) {
  disk_.sectorSize = 0;
  const Bytes data = RandomBytes(20 * kBlock);
  for (const bool exclusive : {false, true}) {
    Create();
    // A new container takes three blocks, which leaves room for seven more and 7 bytes. The disk
    // thus fills up in the middle of a block.
    disk_.File(first_).capacity = 10 * kBlock + 7;
    int requests = 0;
    auto callback = Script([&](ArchiveCallback& request) {
      EXPECT_CODE(request.error, FileError::DiskFull);
      EXPECT_EQ(request.direction, ArchiveCallback::Direction::Write);
      // The first request changes nothing, so the repeated write fails again. Only the second one
      // makes room, hence exactly two requests.
      if (++requests == 2)
        disk_.File(first_).capacity = kMiB;
    });
    Common::Error error;
    WriteAndFlush(
        *AppendContainerArchive(&dir_, u"arch.ext", std::move(callback), {}, error, exclusive),
        data);
    EXPECT_EQ(requests, 2);
    EXPECT_SAME_BYTES(ReadWithOracle(kContainer), data);
  }
}

TEST_F(Container, BlocksThatAFailedFlushMayHaveLostAreNeverCommitted) {
  disk_.sectorSize = 0;
  Create();
  disk_.TrackUnflushedChanges();
  const Bytes original = RandomBytes(4 * kBlock);
  const auto archive = OpenWriter();
  Overwrite(*archive, original);

  // Hits the first flush of the second overwrite, when its blocks are written but no metadata
  // refers to them yet.
  disk_.faults->FailNth(1, FaultPlan::kFlush);
  EXPECT_THROWS_CODE(Overwrite(*archive, RandomBytes(original.size(), 2)), FileError::Write);
  disk_.CutPower(PowerCut::DropAll);
  // Taking the error lets the next Flush try again. It must still fail, because the power cut
  // dropped the blocks that it would commit, and the first content stays current.
  archive->TakeError();
  archive->Flush();
  EXPECT_CODE(archive->GetError(), FileError::Write);
  EXPECT_SAME_BYTES(Content(kContainer), original);
}

// Unbuffered volumes lose nothing when a flush fails, so the callback may have the commit repeated.
// A metadata block that had landed before the failure counts as that commit.
TEST_F(Container, EveryFailedFlushOfAnAppendIsCuredByTryingAgain) {
  const Bytes data = RandomBytes(6 * kBlock + 100);
  uint64_t call = 1;
  // Fails the first flush, then the second and so on, until a run has fewer flushes than the
  // number chosen and nothing trips. The condition is checked after the increment and so looks at
  // the run just finished.
  for (; call == 1 || disk_.faults->tripped; ++call) {
    SCOPED_TRACE(call);
    Create({.blockSize = kBlock, .volumeBlocks = 3});
    int requests = 0;
    auto callback = Script([&](ArchiveCallback&) { ++requests; });
    disk_.faults->FailNth(call, FaultPlan::kFlush);
    Common::Error error;
    const auto archive =
        AppendContainerArchive(&dir_, u"arch.ext", std::move(callback), {}, error, false);
    ASSERT_OK(error);
    WriteAndFlush(*archive, data);
    // One failure means one request, as the repeated flush succeeds.
    EXPECT_EQ(requests, disk_.faults->tripped ? 1 : 0);
    EXPECT_SAME_BYTES(Content(kContainer), data);
  }
  // Guards against a loop that ends too early. With four flushes, runs 1 to 4 trip, run 5 doesn't,
  // and call is left at 6.
  EXPECT_GT(call, 5u);
}

TEST_F(Container, LargeUnalignedTransfersCrossTheWindowAndCommitOnTheWay) {
  Create({});
  const Bytes data = RandomBytes(9 * kMiB + 7);
  const auto archive = OpenWriter({.commitInterval = kMiB});
  // Three bytes first, so that the large write starts and ends inside a block.
  archive->Write(ConstByteSpan(data).first(3));
  archive->Write(ConstByteSpan(data).subspan(3));
  // Nothing has called Flush, so the 8 MiB that another opener finds come from commits made during
  // the writes.
  EXPECT_EQ(OpenArchive(kContainer, dir_, u"arch.ext")->Size(), 8 * kMiB);

  Bytes buffer(data.size());
  // The writer itself also reads what no commit holds yet. Starting at 5 keeps this transfer
  // unaligned too.
  archive->Seek(5);
  archive->Read(ByteSpan(buffer).subspan(5));
  EXPECT_SAME_BYTES(ByteSpan(buffer).subspan(5), ConstByteSpan(data).subspan(5));
}

TEST_F(Container, ReportsAllocatedRangesAndKeepsItsSparseMark) {
  Create();
  auto archive = OpenWriter();
  WriteAndFlush(*archive, RandomBytes(6 * kBlock));
  // Covers bytes 511 to 2046. Only blocks 1 and 2 lie wholly inside, so block 0 and block 3 stay
  // allocated.
  Deallocate(*archive, kBlock - 1, 3 * kBlock);
  archive->Write(RandomBytes(100));

  AllocationMapRequest allocation;
  allocation.offset = 10;
  allocation.length = 100 * kBlock;
  // The answer is clipped to the range asked for and to the end of the content: bytes 10 to 511,
  // then 1536 to 3171, which are blocks 3 to 5 and the 100 bytes just written.
  archive->IOCTL(allocation);
  ASSERT_EQ(allocation.map.size(), 2u);
  EXPECT_EQ(allocation.map[0].offset, 10u);
  EXPECT_EQ(allocation.map[0].length, kBlock - 10);
  EXPECT_EQ(allocation.map[1].offset, 3 * kBlock);
  EXPECT_EQ(allocation.map[1].length, 3 * kBlock + 100);

  SetSparseMarkRequest set;
  // Setting the mark also commits, so the size of 3172 bytes is kept. The 100 bytes written after
  // it are dropped when the writer is destroyed without a flush.
  archive->IOCTL(set);
  archive->Write(RandomBytes(100));
  archive.reset();
  Common::Error error;
  archive = OpenContainerArchive(&dir_, u"arch.ext", nullptr, error, false);
  GetSparseMarkRequest get;
  archive->IOCTL(get);
  EXPECT_EQ(get.mark, 6 * kBlock + 100);
  EXPECT_EQ(archive->Size(), get.mark) << "destruction commits nothing";
  // This one was opened to read, so a write is refused.
  archive->Write(RandomBytes(1));
  EXPECT_CODE(archive->GetError(), FileError::NotSupported);
}

TEST_F(Container, AReaderKeepsItsViewAndSpaceIsReusedOnceItHasGone) {
  Create();
  const auto writer = OpenWriter();
  EXPECT_THROWS_CODE(OpenWriter(), FileError::Lock);
  const Bytes original = RandomBytes(20 * kBlock);
  Overwrite(*writer, original);

  auto reader = OpenArchive(kContainer, dir_, u"arch.ext");
  // Three commits with the reader open: each needs fresh blocks, since those of the reader's view
  // are held.
  for (int seed = 2; seed < 5; ++seed)
    Overwrite(*writer, RandomBytes(original.size(), seed));
  EXPECT_SAME_BYTES(ReadWholeFile(*reader), original);

  reader.reset();
  // The commit after the reader has left is what frees the held blocks. Measured earlier, the size
  // could still grow in the ten overwrites below.
  writer->Flush();
  const size_t size = FileBytes(first_).size();
  for (int seed = 5; seed < 15; ++seed)
    Overwrite(*writer, RandomBytes(original.size(), seed));
  EXPECT_EQ(FileBytes(first_).size(), size);
}

TEST_F(Container, AReaderThatLostItsLocksNoticesRecycledSpace) {
  Create();
  Overwrite(*OpenWriter(), RandomBytes(4 * kBlock));
  Common::Error error;
  // The callback runs in the middle of the reader's failed read and has a second archive replace
  // all four blocks. The reader must then report the loss instead of returning a mixture of old
  // and new.
  const auto reader = OpenContainerArchive(&dir_, u"arch.ext", Script([&](ArchiveCallback&) {
    Overwrite(*OpenWriter(), RandomBytes(4 * kBlock, 2));
  }),
                                           error, false);
  // Armed after opening, so the fault hits the first read of the content.
  disk_.faults->FailNth(1, FaultPlan::kRead);
  // The second attempt shows that the loss is final and doesn't go away when the error is taken.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROWS_CODE(ReadWholeFile(*reader), FileError::Lock);
    reader->TakeError();
  }
}

TEST_F(Container, TheGenerationWrapsWithoutLosingACommit) {
  // Two steps before the counter wraps. Opening the writer commits once and each overwrite again,
  // so the wrap is crossed within the test. By plain comparison the copy from before the wrap
  // would look newer and hide a commit.
  Create({.blockSize = kBlock, .generation = 0xFFFFFFFE});
  const auto archive = OpenWriter();
  for (int seed = 1; seed < 4; ++seed) {
    Overwrite(*archive, RandomBytes(100, seed));
    EXPECT_EQ(Content(kContainer), RandomBytes(100, seed));
  }
}

// Tree nodes are not written in block order, so a volume can be written before the one in front of
// it, which must exist all the same. And a commit's mark promises every volume below it, also one
// whose only allocated block was never written.
TEST_F(Container, AVolumeIsCreatedBeforeAnyBehindItAndBeforeAMarkPromisesIt) {
  // The first volume holds blocks 0 to 2. Behind it each volume has two blocks besides its header:
  // 3 and 4, 5 and 6, 7 and 8, 9 and 10.
  Create({.blockSize = kBlock, .volumeBlocks = 3});
  const Bytes later = RandomBytes(kBlock, 1);
  const Bytes earlier = RandomBytes(kBlock, 2);
  {
    ContainerVolumes volumes(dir_.OpenRioDir(), u"arch.ext", nullptr, {.readOnly = false});
    // States that only the first volume is there, so the writes below have to create the others.
    volumes.SetExistingBlocks(ContainerGeometry::kFirstDataBlock);
    volumes.WriteBlocks(7, later);    // In the fourth volume.
    volumes.WriteBlocks(3, earlier);  // In the second.
    Bytes buffer(kBlock);
    volumes.Read(7 * kBlock, buffer);
    EXPECT_SAME_BYTES(buffer, later);
    volumes.Read(3 * kBlock, buffer);
    EXPECT_SAME_BYTES(buffer, earlier);
    // Only the mark is changed in the state. It promises blocks 0 to 10, of which 9 and 10 were
    // never written, so the commit itself must create the fifth volume.
    ContainerState state = volumes.State();
    state.highWaterMark = 11;  // The fifth volume holds blocks 9 and 10.
    volumes.CommitMetadata(state);
  }
  for (const uint32_t number : {2, 3, 4, 5}) {
    ArchiveVolumeInfo info;
    ASSERT_OK(GetArchiveVolumeInfo(dir_, NumberedName(number), info));
    EXPECT_EQ(info.volumeNumber, number);
    EXPECT_EQ(info.role, ArchiveVolumeInfo::Role::Container);
  }
}

TEST_F(Container, ASplitOneOpensByAnyVolumeAndSparesAStranger) {
  Create({.blockSize = kBlock, .volumeBlocks = 3});
  // Four blocks fill the second and third volumes exactly, so any further append needs arch4.ext.
  const Bytes data = RandomBytes(4 * kBlock);
  Overwrite(*OpenWriter(), data);
  EXPECT_SAME_BYTES(Content(kContainer, u"arch3.ext"), data);
  ArchiveVolumeInfo info;
  ASSERT_OK(GetArchiveVolumeInfo(dir_, u"arch3.ext", info));
  EXPECT_EQ(info.role, ArchiveVolumeInfo::Role::Container);

  FileBytes(u"arch4.ext") = ToBytes("somebody's notes");
  // The name is taken by a file that isn't a volume. The append must fail, leave that file's bytes
  // alone and keep the last commit readable.
  EXPECT_THROWS_CODE(WriteAndFlush(*OpenWriter(), data), FileError::AlreadyExists);
  EXPECT_EQ(FileBytes(u"arch4.ext"), ToBytes("somebody's notes"));
  EXPECT_SAME_BYTES(Content(kContainer), data);
}

// A mount preloads what it serves, to learn whether a save could finish; a container's append needs
// every volume, so any range's preload needs them all, and asks the callback for a missing one.
TEST_F(Container, APreloadOpensEveryVolumeThatAnAppendNeeds) {
  Create({.blockSize = kBlock, .volumeBlocks = 3});
  Overwrite(*OpenWriter(), RandomBytes(7 * kBlock));
  const Names names = FileNames();
  ASSERT_GT(names.size(), 2u);
  // Opens the container to read, preloads one byte at start and returns the error. The callback
  // notes each volume asked for and cancels, so a missing one ends the request.
  const auto preload = [&](std::vector<uint32_t>& asked, int64_t start = 0) {
    auto callback = Script([&](ArchiveCallback& request) {
      asked.push_back(request.volumeNumber);
      EXPECT_CODE(request.error, FileError::NotFound);
      request.answer = ArchiveCallback::Answer::Cancel;
    });
    Common::Error error;
    const auto archive =
        OpenContainerArchive(&dir_, u"arch.ext", std::move(callback), error, /*exclusive=*/false);
    EXPECT_OK(error);
    PreloadRequest request;
    request.start = start;
    request.length = 1;
    archive->IOCTL(request);
    return archive->TakeError();
  };
  std::vector<uint32_t> asked;
  EXPECT_OK(preload(asked));
  // The last byte of the content is still in range; one further is the end of the file, and
  // neither asks for a volume.
  EXPECT_OK(preload(asked, 7 * kBlock - 1));
  EXPECT_CODE(preload(asked, 7 * kBlock), FileError::EndOfFile);
  EXPECT_TRUE(asked.empty());

  // Whatever the range, as the append needs the last volume too.
  auto away = disk_.files.extract(names.back());
  const auto before = Files();
  EXPECT_CODE(preload(asked), FileError::NotFound);
  EXPECT_EQ(asked, std::vector<uint32_t>{static_cast<uint32_t>(names.size())});
  EXPECT_TRUE(Files() == before);
}

TEST_F(Container, AllVolumesStayInTheFolderOfTheName) {
  dir_.CreateDir(u"sub");
  ASSERT_OK(dir_.TakeError());
  // The fixture's Create works with names in the top folder only, so the container is made
  // directly.
  CreateContainer(dir_, u"sub\\arch1.ext", {.blockSize = kBlock, .volumeBlocks = 3});
  const Bytes data = RandomBytes(4 * kBlock);
  WriteAndFlush(*AppendToArchive(kContainer, dir_, u"sub\\arch.ext"), data);
  EXPECT_SAME_BYTES(Content(kContainer, u"sub\\arch3.ext"), data);
  EXPECT_EQ(FileNames(), (Names{u"sub\\arch1.ext", u"sub\\arch2.ext", u"sub\\arch3.ext"}));
}

TEST_F(Container, ImpossibleStoredValuesAreRefused) {
  using Edit = std::function<void(MetadataHeader&, ByteSpan)>;
  // Builds an edit that replaces the first map's root, which lies right behind the header: one
  // byte for the level, then the runs. A run is key, value and length, so {0, 2, 1} at level 0
  // puts content block 0 into block 2, a metadata copy. At level 1 the value is the block of a
  // child node.
  const auto root = [](uint8_t level, backupmedia::Run run) -> Edit {
    return [=](MetadataHeader& header, ByteSpan block) {
      block[header.headerSize] = level;
      SaveRuns({&run, 1}, block.subspan(header.headerSize + 1, header.rootAreaSize - 1));
    };
  };
  // Each edit makes one stored value impossible while the block stays sealed. For example, a size
  // of 1 << 63 is negative as a signed 64-bit number.
  const std::pair<const char*, Edit> edits[] = {
      {"generation 0", [](auto& header, auto) { header.generation = 0; }},
      {"small root area", [](auto& header, auto) { header.rootAreaSize = 31; }},
      {"negative size", [](auto& header, auto) { header.size = 1ull << 63; }},
      {"cursor", [](auto& header, auto) { header.cursor = 1ull << 60; }},
      {"mark beyond any volume", [](auto& header, auto) { header.highWaterMark = 1ull << 40; }},
      {"run in the metadata", root(0, {0, 2, 1})},
      {"run that wraps", root(0, {(1ull << 63) - 1, 3, 1ull << 62})},
      {"block beyond any volume", root(0, {0, 1ull << 40, 1})},
      {"child in the metadata", root(1, {0, 1, 1})},
  };
  for (const auto& [what, edit] : edits) {
    // Made anew each time, so that every refusal is due to one edit alone.
    Create({.blockSize = kBlock, .volumeBlocks = 3});
    EditMetadata(edit);
    const auto before = Files();
    EXPECT_THROWS_CODE(OpenWriter(), FileError::Corrupted) << what;
    EXPECT_TRUE(Files() == before) << what;
    EXPECT_THROWS_CODE(Content(kContainer), FileError::Corrupted) << what;
  }
}

// A save must not change an archive that it cannot complete, so the blocks that the maps hold are
// known to be there before the first write.
TEST_F(Container, OneWhoseLastBlocksAreCutOffTakesNoAppendAndStaysAsItWas) {
  const Bytes data = RandomBytes(40 * kBlock + 100);
  for (const ContainerShape shape : {ContainerShape{.blockSize = 4096}, {kBlock}, {kBlock, 8}}) {
    // Even one missing byte leaves the last block incomplete, which must be enough for a refusal.
    for (const size_t cut : {1, 100, 512}) {
      SCOPED_TRACE(testing::Message()
                   << shape.blockSize << "/" << shape.volumeBlocks << ", cut " << cut);
      Create(shape);
      WriteAndFlush(*OpenWriter(), data);
      // Numbering starts at 1 without gaps, so the count of files is the number of the last
      // volume.
      const std::u16string last =
          shape.volumeBlocks == 0 ? first_ : NumberedName(disk_.files.size());
      Bytes& file = FileBytes(last);
      file.resize(file.size() - cut);
      const auto before = Files();
      EXPECT_THROWS_CODE(OpenWriter(), FileError::Corrupted);
      EXPECT_TRUE(Files() == before);
    }
  }
}

// An append may take free blocks anywhere, so every volume below the high-water mark must be there
// and sound, also one that holds no block in use; until the callback gives up, one that is missing
// may yet be brought.
TEST_F(Container, AppendsNeedEveryVolumeAndAskTheCallbackForAMissingOne) {
  const std::u16string last = NumberedName(6);
  // Five data blocks in the first volume and seven in each later one make 40 in six volumes, so
  // the write reaches the sixth. Truncating then frees the blocks but leaves the files, and the
  // last volume is needed though it holds nothing in use.
  const auto emptied = [&] {
    Create({kBlock, 8});
    const auto writer = OpenWriter();
    WriteAndFlush(*writer, RandomBytes(40 * kBlock));
    writer->Truncate(0);
    writer->Flush();
    ASSERT_OK(writer->GetError());
    ASSERT_EQ(FileNames().back(), last);
  };
  const struct {
    const char* what;
    std::function<void()> damage;
    FileError error;
  } damages[] = {
      {"missing", [&] { disk_.files.erase(last); }, FileError::NotFound},
      {"header", [&] { FileBytes(last)[20] ^= 1; }, FileError::Corrupted},
  };
  for (const auto& [what, damage, code] : damages) {
    emptied();
    damage();
    const auto before = Files();
    EXPECT_THROWS_CODE(OpenWriter(), code) << what;
    EXPECT_TRUE(Files() == before) << what;
  }

  emptied();
  // Keeps the file's entry, so that the callback can put the same volume back. It can do so only
  // once, which the count of requests confirms.
  auto away = disk_.files.extract(last);
  int requests = 0;
  auto callback = Script([&](ArchiveCallback& request) {
    EXPECT_CODE(request.error, FileError::NotFound);
    EXPECT_EQ(request.volumeNumber, 6u);
    ++requests;
    disk_.files.insert(std::move(away));
  });
  Common::Error error;
  const auto writer =
      AppendContainerArchive(&dir_, u"arch.ext", std::move(callback), {}, error, false);
  ASSERT_OK(error);
  // More than the 40 blocks that the six volumes offer, so the returned volume is filled and new
  // ones follow.
  const Bytes data = RandomBytes(60 * kBlock, 3);
  WriteAndFlush(*writer, data);
  EXPECT_EQ(requests, 1);
  EXPECT_SAME_BYTES(ReadWithOracle(kContainer), data);
}

// Before a mount serves a disk that the host may write, it asks the container what would stop the
// save's append. Opened to read, the container finds that as the append would refuse it, asking the
// callback for a volume that does not open as the append would, and reads as before; a split one
// also names the volume that an append would create first.
TEST_F(Container, AReaderAnswersWhatWouldStopAnAppendAndNamesItsNextVolume) {
  // Three volumes offer 5 + 7 + 7 = 19 data blocks, so twenty reach into a fourth.
  const Bytes data = RandomBytes(20 * kBlock);
  std::optional<decltype(disk_.files)::node_type> away;
  const auto putAway = [&] { away = disk_.files.extract(u"arch2.ext"); };
  const struct {
    const char* what;
    std::function<void()> change;
    bool brought;  // The callback brings the volume back.
    Common::ErrorCode refusal;
  } cases[] = {
      {"sound", [] {}, false, 0},
      {"a volume cut by one block", [&] { FileBytes(u"arch2.ext").resize(7 * kBlock); }, false,
       FileError::Corrupted},
      {"a volume's header", [&] { FileBytes(u"arch2.ext")[20] ^= 1; }, false, FileError::Corrupted},
      {"a volume emptied", [&] { FileBytes(u"arch2.ext").clear(); }, false, FileError::Corrupted},
      {"a volume away", putAway, false, FileError::NotFound},
      {"a volume away that the callback brings", putAway, true, 0},
  };
  for (const auto& [what, change, brought, refusal] : cases) {
    SCOPED_TRACE(what);
    Create({kBlock, 8});
    WriteAndFlush(*OpenWriter(), data);
    ASSERT_EQ(FileNames().back(), NumberedName(4));
    change();
    const auto callback = [&, brought](ArchiveCallback& request) {
      EXPECT_EQ(request.volumeNumber, 2u);
      if (brought) {
        disk_.files.insert(std::move(*away));
      } else {
        request.answer = ArchiveCallback::Answer::Cancel;
      }
    };
    // A real append comes first and shows the refusal that the reader's answer must match.
    Common::Error error;
    (void)AppendContainerArchive(&dir_, u"arch.ext", Script(callback), {}, error, false);
    EXPECT_CODE(error, refusal);
    // An appender that opens commits once.
    if (!error) {
      Create({kBlock, 8});
      WriteAndFlush(*OpenWriter(), data);
      change();
    }
    const auto before = Files();
    // On a refusal, error still holds the append's code here, and the check below relies on this
    // open to clear it.
    const auto reader = OpenContainerArchive(&dir_, u"arch1.ext", Script(callback), error,
                                             /*exclusive=*/true);
    ASSERT_OK(error);
    NextVolumeNameRequest next;
    reader->IOCTL(next);
    EXPECT_EQ(next.name, NumberedName(5));
    AppendBlockerRequest request;
    // The request itself succeeds even where an append would fail; the reason comes back in
    // blocker.
    reader->IOCTL(request);
    ASSERT_OK(reader->TakeError());
    EXPECT_CODE(request.blocker, refusal);
    if (!request.blocker) {
      EXPECT_SAME_BYTES(ReadWholeFile(*reader), data);
    }
    // Where the callback brought the volume back, the files differ for that reason alone, so they
    // are compared only in the other cases.
    if (!brought) {
      EXPECT_TRUE(Files() == before);
    }
  }

  // A container of one file has no next volume.
  Create();
  WriteAndFlush(*OpenWriter(), data);
  Common::Error error;
  const auto reader = OpenContainerArchive(&dir_, u"arch.ext", {}, error, /*exclusive=*/false);
  ASSERT_OK(error);
  AppendBlockerRequest request;
  reader->IOCTL(request);
  EXPECT_OK(reader->TakeError());
  EXPECT_OK(request.blocker);
  NextVolumeNameRequest next;
  reader->IOCTL(next);
  EXPECT_CODE(reader->TakeError(), FileError::NotSupported);
}

// Writing reads the nodes of all three maps, so a damaged one is met before the first write.
TEST_F(Container, ADamagedTreeNodeStopsAnAppendBeforeItWrites) {
  for (const uint32_t map : {0, 1, 2}) {
    SCOPED_TRACE(map);
    // Root areas this small can't hold the runs of sixty blocks, so the maps need child nodes.
    Create({.blockSize = kBlock, .rootAreaSize = 32});
    WriteAndFlush(*OpenWriter(), RandomBytes(60 * kBlock));
    {
      // Every other block anew: the file map's runs and the free space alternate.
      const auto writer = OpenWriter();
      // Committed blocks aren't overwritten, so the thirty rewritten ones move elsewhere and leave
      // single free blocks between those that stayed.
      for (uint64_t block = 0; block < 60; block += 2) {
        writer->Seek(static_cast<int64_t>(block * kBlock));
        writer->Write(RandomBytes(kBlock));
      }
      writer->Flush();
      ASSERT_OK(writer->GetError());
    }
    Bytes& file = FileBytes(first_);
    const auto generation = [&](uint64_t block) {
      return ByteView(file).Read<MetadataHeader>(block * kBlock).generation.Value();
    };
    // The copy with the higher generation is the current one. Plain comparison is enough, as the
    // counter is far from wrapping here.
    const uint64_t current = generation(2) > generation(1) ? 2 : 1;
    const auto header = ByteView(file).Read<MetadataHeader>(current * kBlock);
    // The roots of the three maps follow the header one after another. With areas of 32 bytes,
    // that of map 2 starts 64 bytes behind the header.
    const ConstByteSpan root = ConstByteSpan(file).subspan(
        current * kBlock + header.headerSize + map * header.rootAreaSize, header.rootAreaSize);
    ASSERT_GT(root[0], 0) << "the root has children";
    // In a root above level 0 the value of a run is the block number of a child, so this finds the
    // first child to damage.
    const uint64_t child = LoadRuns(root.subspan(1)).at(0).value;
    FillBytes(ByteSpan(file).subspan(child * kBlock, kBlock), 0xFF);

    const auto before = Files();
    EXPECT_THROWS_CODE(OpenWriter(), FileError::Corrupted);
    EXPECT_TRUE(Files() == before);
  }
}

// Unbuffered files could not write such blocks one by one, so these are written through the
// system's cache and flushed.
TEST_F(Container, BlocksSmallerThanTheSectorsAreAppendedTo) {
  disk_.sectorSize = 4096;
  for (const ContainerShape shape : {ContainerShape{kBlock}, {1024}, {kBlock, 5}}) {
    SCOPED_TRACE(testing::Message() << shape.blockSize << "/" << shape.volumeBlocks);
    Create(shape);
    // The extra 100 bytes leave the last block partly filled, so the second append has to go on
    // inside a block that is already committed.
    Bytes expected = RandomBytes(3 * shape.blockSize + 100);
    WriteAndFlush(*OpenWriter(), expected);
    const Bytes more = RandomBytes(9000);
    WriteAndFlush(*OpenWriter(), more);
    Append(expected, more);
    EXPECT_SAME_BYTES(ReadWithOracle(kContainer), expected);
    EXPECT_SAME_BYTES(Content(kContainer), expected);
  }
}

TEST_F(Container, OpeningSaysWhyItFails) {
  EXPECT_THROWS_CODE(OpenWriter(), FileError::NotFound);
  // Nor is it there under the numbered name, which the system could not hold.
  EXPECT_THROWS_CODE(OpenArchive(kContainer, dir_, std::u16string(251, u'n') + u".ext"),
                     FileError::NotFound);

  Create({});
  Bytes& file = FileBytes(first_);
  // Wipes everything behind the first block, including both metadata copies, so the header put
  // into block 1 is the only sealed one. Opening must then report a code of its own rather than
  // plain corruption.
  FillBytes(ByteSpan(file).subspan(4096), 0);
  const ByteSpan legacy = ByteSpan(file).subspan(4096, 4096);
  CopyBytes(legacy, FromHex("00000000 01000000 28000000 48050000"));
  SealMetadataBlock(legacy);
  EXPECT_THROWS_CODE(OpenWriter(), 0x2870001);

  Common::Error error;
  auto callback = Script({});
  EXPECT_THROWS_CODE(OpenContainerArchive(nullptr, u"a", std::move(callback), error, false),
                     FileError::InvalidUsage);
  // The move is only a cast, and the callback changes hands when the callee takes it. A call
  // refused for its arguments must leave it with the caller.
  EXPECT_TRUE(callback);
}

}  // namespace
}  // namespace backupmedia
