// After a failure or a power cut at any point of an append, an archive holds its old content or its
// new one, and can be appended to.

#include "backup/archive_append.h"
#include "backup/archive_fixture.h"
#include "backup/archive_reader.h"
#include "backup/archive_writer.h"
#include "backup/container_api.h"
#include "file/control.h"

namespace backupmedia {
namespace {

struct CrashCase {
  const char* name;
  ArchiveKind kind;
  uint32_t sectorSize;
  int64_t volumeSizeLimit = kNoSizeLimit;
  ContainerShape shape;
};

class Crash : public ArchiveTest, public testing::WithParamInterface<CrashCase> {
 protected:
  void MakeOldArchive() {
    disk_.files.clear();
    disk_.sectorSize = GetParam().sectorSize;
    if (kind_ == ArchiveKind::VolumeSet) {
      WriteAndFlush(*CreateArchive(kind_, dir_, u"arch.ext", params_), old_);
    } else {
      const ContainerShape& shape = GetParam().shape;
      CreateContainer(dir_, shape.volumeBlocks == 0 ? u"arch.ext" : u"arch1.ext", shape);
      // Written backwards, so that the trees need nodes and there are freed blocks to reuse.
      const auto archive = AppendToArchive(kind_, dir_, u"arch.ext");
      for (size_t offset = old_.size(); offset > 0;) {
        offset -= 500;
        archive->Seek(offset);
        archive->Write(ConstByteSpan(old_).subspan(offset, 500));
      }
      WriteAndFlush(*archive, {});
    }
    disk_.TrackUnflushedChanges();
  }

  Common::Error TryAppend(std::unique_ptr<ArchiveCallback> callback = {}) {
    Common::Error error;
    const auto archive =
        kind_ == ArchiveKind::Container
            ? AppendContainerArchive(&dir_, u"arch.ext", std::move(callback), params_, error, false)
            : AppendMultiFileArchive(dir_, u"arch.ext", std::move(callback), params_, error, true);
    if (!archive)
      return error;
    if (kind_ == ArchiveKind::Container) {
      // Copies of blocks in use, and blocks freed, that the old content still needs.
      archive->Seek(kPatchOffset);
      archive->Write(patch_);
      SparseDataRequest hole;
      hole.offset = kHoleOffset;
      hole.length = kHoleLength;
      archive->IOCTL(hole);
    }
    archive->SeekEnd(0);
    archive->Write(added_);
    archive->Flush();
    return archive->GetError();
  }

  // What a successful TryAppend makes of `content`.
  Bytes Appended(Bytes content) const {
    if (kind_ == ArchiveKind::Container) {
      CopyBytes(ByteSpan(content).subspan(kPatchOffset), patch_);
      std::fill_n(content.begin() + kHoleOffset, kHoleLength, uint8_t{0});
    }
    return Joined(std::move(content), added_);
  }

  // The writes and flushes of an append that nothing disturbs.
  uint64_t ChangesOfACleanAppend() {
    MakeOldArchive();
    const FaultPlan& faults = *disk_.faults;
    const uint64_t before = faults.writes + faults.flushes;
    EXPECT_OK(TryAppend());
    return faults.writes + faults.flushes - before;
  }

  void ExpectOldOrNew(const Common::Error& outcome) {
    disk_.faults->Disarm();
    const Bytes content = Content(kind_);
    ASSERT_TRUE(content == new_ || (outcome && content == old_)) << Describe(outcome);
    ASSERT_OK(TryAppend());
    EXPECT_SAME_BYTES(Content(kind_), Appended(content));
  }

  const ArchiveKind kind_ = GetParam().kind;
  const FileSpaceParams params_{.unbuffered = true, .volumeSizeLimit = GetParam().volumeSizeLimit};
  const Bytes old_ = RandomBytes(20000, 1);
  const Bytes added_ = RandomBytes(8100, 2);  // The footer is cut by the second volume's end.
  // Partial blocks at both ends, whatever the block size; the hole is whole blocks of all sizes.
  static constexpr size_t kPatchOffset = 3000;
  static constexpr size_t kHoleOffset = 8192;
  static constexpr size_t kHoleLength = 8192;
  const Bytes patch_ = RandomBytes(3000, 3);
  const Bytes new_ = Appended(old_);
};

TEST_P(Crash, APowerCutLeavesTheOldOrTheNewContent) {
  const uint64_t changes = ChangesOfACleanAppend();
  ASSERT_GT(changes, 0u);
  uint64_t call = 1;
  for (; call == 1 || disk_.faults->tripped; ++call) {
    for (uint64_t seed = 0; seed < 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "call " << call << ", seed " << seed);
      MakeOldArchive();
      disk_.faults->FailNth(call, FaultPlan::kAnyChange, /*forever=*/true);
      const Common::Error outcome = TryAppend();
      disk_.CutPower(seed == 0   ? PowerCut::DropAll
                     : seed == 1 ? PowerCut::KeepAll
                                 : PowerCut::Tear,
                     100 * seed);
      ASSERT_NO_FATAL_FAILURE(ExpectOldOrNew(outcome));
    }
  }
  // Every write and flush has been the one at which the power went: those counted above are a
  // subset of the calls that failed, one by one, before the append stopped reaching the last.
  EXPECT_GE(call - 2, changes);
}

TEST_P(Crash, OneFailedCallLeavesTheOldOrTheNewContentWhateverTheCallbackSays) {
  const uint64_t changes = ChangesOfACleanAppend();
  int cured = 0;
  uint64_t call = 1;
  for (; call == 1 || disk_.faults->tripped; ++call) {
    for (const auto answer : {ArchiveCallback::Answer::Cancel, ArchiveCallback::Answer::Continue}) {
      SCOPED_TRACE(testing::Message() << "call " << call << ", answer " << int(answer));
      MakeOldArchive();
      bool asked = false;
      disk_.faults->FailNth(call, FaultPlan::kAnyCall);
      const Common::Error outcome = TryAppend(Script([&](ArchiveCallback& request) {
        if (!request.error)
          return;
        // Only the failed call is worth a second try.
        request.answer = std::exchange(asked, true) ? ArchiveCallback::Answer::Cancel : answer;
      }));
      cured += asked && !outcome;
      disk_.CutPower(outcome ? PowerCut::KeepAll : PowerCut::DropAll);
      ASSERT_NO_FATAL_FAILURE(ExpectOldOrNew(outcome));
    }
  }
  EXPECT_GE(call - 2, changes);
  // Failures of files written through the system's cache are not put to the callback.
  const CrashCase& param = GetParam();
  const bool cached = param.sectorSize == 0 || (param.kind == ArchiveKind::Container &&
                                                param.shape.blockSize < param.sectorSize);
  EXPECT_TRUE(cured > 0 || cached);
}

// A stream longer than the writer's cache fills volumes before Flush, and a volume may end on a
// write error that the callback lets the set survive. Each such volume must be durable before a
// footer lists it.
TEST_F(ArchiveTest, ACutWhileANewSetIsWrittenLeavesNoArchiveOrTheWholeOne) {
  const Bytes data = RandomBytes(40000, 4);
  // Three writes of the cache to each volume.
  const FileSpaceParams params{.unbuffered = true, .volumeSizeLimit = 3 * 4096};
  enum class Fault { PowerCut, TornPowerCut, FailedCall };
  uint64_t call = 1;
  for (; call == 1 || disk_.faults->tripped; ++call) {
    for (const Fault fault : {Fault::PowerCut, Fault::TornPowerCut, Fault::FailedCall}) {
      SCOPED_TRACE(testing::Message() << "call " << call << ", fault " << int(fault));
      disk_.files.clear();
      disk_.TrackUnflushedChanges();
      disk_.faults->FailNth(call, FaultPlan::kAnyChange, /*forever=*/fault != Fault::FailedCall);
      bool asked = false;
      // One more volume after a failure, none after two.
      auto callback = Script([&](ArchiveCallback& request) {
        if (request.error && std::exchange(asked, true))
          request.answer = ArchiveCallback::Answer::Cancel;
      });
      Common::Error outcome;
      {
        MultiFileArchiveWriter writer(CreateFileSpace(dir_.OpenRioDir(), params), u"arch.ext",
                                      std::move(callback), /*sizeSplit=*/false,
                                      /*chunkSize=*/4096);
        writer.Write(data);
        writer.Flush();
        outcome = writer.GetError();
      }
      disk_.CutPower(fault == Fault::TornPowerCut ? PowerCut::Tear : PowerCut::DropAll, call);
      disk_.faults->Disarm();
      Common::Error error;
      const auto archive = OpenMultiFileArchive(dir_, u"arch.ext", nullptr, error, true, 0);
      ASSERT_TRUE(archive || outcome) << Describe(error);
      if (archive) {
        EXPECT_SAME_BYTES(ReadWholeFile(*archive), data);
      }
    }
  }
  EXPECT_GT(call, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Crash,
    testing::Values(
        CrashCase{"BufferedSet", ArchiveKind::VolumeSet, 0},
        CrashCase{"SplitSet", ArchiveKind::VolumeSet, 512, 4096},
        CrashCase{"BufferedContainer", ArchiveKind::Container, 0, 0, {512, 0, 56, 32}},
        CrashCase{"SmallBlocksOnLargeSectors", ArchiveKind::Container, 4096, 0, {512, 0, 56, 32}},
        CrashCase{"SplitContainer", ArchiveKind::Container, 512, 0, {1024, 3, 56, 32}},
        CrashCase{"SplitContainerWithoutMark", ArchiveKind::Container, 4096, 0, {4096, 3, 52, 40}},
        CrashCase{
            "WrappingContainer", ArchiveKind::Container, 512, 0, {4096, 0, 48, 0, 0xFFFFFFFC}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace backupmedia
