// After a failure or a power cut at any point of an append, an archive holds its old content or its
// new one, and can be appended to.

#include "backup/archive_append.h"
#include "backup/archive_fixture.h"
#include "backup/container_api.h"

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
    archive->SeekEnd(0);
    archive->Write(added_);
    archive->Flush();
    return archive->GetError();
  }

  void ExpectOldOrNew(const Common::Error& outcome) {
    disk_.faults->Disarm();
    const Bytes content = Content(kind_);
    ASSERT_TRUE(content == new_ || (outcome && content == old_)) << Describe(outcome);
    ASSERT_OK(TryAppend());
    EXPECT_SAME_BYTES(Content(kind_), Joined(content, added_));
  }

  const ArchiveKind kind_ = GetParam().kind;
  const FileSpaceParams params_{.unbuffered = true, .volumeSizeLimit = GetParam().volumeSizeLimit};
  const Bytes old_ = RandomBytes(20000, 1);
  const Bytes added_ = RandomBytes(8100, 2);  // The footer is cut by the second volume's end.
  const Bytes new_ = Joined(old_, added_);
};

TEST_P(Crash, APowerCutLeavesTheOldOrTheNewContent) {
  for (uint64_t call = 1; call == 1 || disk_.faults->tripped; ++call) {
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
}

TEST_P(Crash, OneFailedCallLeavesTheOldOrTheNewContentWhateverTheCallbackSays) {
  int cured = 0;
  for (uint64_t call = 1; call == 1 || disk_.faults->tripped; ++call) {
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
  EXPECT_TRUE(cured > 0 || GetParam().sectorSize == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Crash,
    testing::Values(
        CrashCase{"BufferedSet", ArchiveKind::VolumeSet, 0},
        CrashCase{"SplitSet", ArchiveKind::VolumeSet, 512, 4096},
        CrashCase{"BufferedContainer", ArchiveKind::Container, 0, 0, {512, 0, 56, 32}},
        CrashCase{"SplitContainer", ArchiveKind::Container, 512, 0, {1024, 3, 56, 32}},
        CrashCase{
            "WrappingContainer", ArchiveKind::Container, 512, 0, {4096, 0, 48, 0, 0xFFFFFFFC}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace backupmedia
