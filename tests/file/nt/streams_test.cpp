#include "common/byte_view.h"
#include "file/nt/backup_fakes.h"
#include "file/nt/ntstream_chunker.h"
#include "file/nt/usn_batch.h"
#include "support/expect.h"
#include "support/memory_file.h"

namespace {

using namespace NtStreamId;

class Chunker : public testing::Test, public ChunkNTBackupStreamCallback {
 protected:
  bool Progress(uint64_t bytes) override {
    reported_ += bytes;
    return reportsUntilCancel_-- != 0;
  }

  Common::Error Run(const Bytes& stream, uint32_t flags = 0) {
    MemoryFile source(stream);
    return ChunkNTBackupStream(target_, source, flags, this, resumePosition_);
  }

  void StartOver() {
    got_ = {};
    resumePosition_ = 0;
    reported_ = 0;
  }

  const Bytes objectId_ = SubStream(kObjectId, RandomBytes(64, 1));
  const Bytes data_ = SubStream(kData, RandomBytes(100'000, 2));
  const Bytes sparse_ = SubStream(kSparseBlock, RandomBytes(8 + 4096, 3));
  // Its name is longer than a block.
  const Bytes alternate_ = SubStream(kAlternateData, RandomBytes(10), std::u16string(40'000, u'n'));
  const Bytes empty_ = SubStream(kSecurity, {});
  const Bytes source_ = Joined({objectId_, data_, sparse_, alternate_, empty_});
  const Bytes delivery_ = Joined({data_, sparse_, alternate_, empty_, objectId_});

  Recording got_;
  RecordingStream target_{got_};
  int64_t resumePosition_ = 0;
  uint64_t reported_ = 0;
  int reportsUntilCancel_ = -1;
};

TEST_F(Chunker, DeliversHeadersAloneAndObjectIdsLast) {
  EXPECT_OK(Run({}));
  EXPECT_OK(Run(source_));
  EXPECT_EQ(got_.bytes, delivery_);
  EXPECT_EQ(got_.blockSizes,
            (std::vector<size_t>{20, 65536, 34464, 20, 4104, 20, 65536, 14474, 20, 20, 64}));
  EXPECT_EQ(reported_, source_.size());
}

TEST_F(Chunker, DropsEitherClass) {
  EXPECT_OK(Run(source_, BackupFlag::kNoData));
  EXPECT_EQ(got_.bytes, Joined({alternate_, empty_, objectId_}));
  StartOver();
  EXPECT_OK(Run(source_, BackupFlag::kDataOnly));
  EXPECT_EQ(got_.bytes, Joined({data_, sparse_}));
  EXPECT_EQ(reported_, got_.bytes.size());
}

TEST_F(Chunker, ARepeatCompletesWhatAnyFailureBrokeOff) {
  const auto expectRepeatCompletes = [&](const Common::Error& failure, FileError cause) {
    EXPECT_CODE(failure, FileError::Read);
    EXPECT_CODE(failure.GetSubError(), cause);
    target_.TakeError();
    EXPECT_OK(Run(source_));
    EXPECT_TRUE(got_.bytes == delivery_);
    EXPECT_EQ(reported_, source_.size());
    StartOver();
  };
  for (int step = 0; step < 11; ++step) {
    SCOPED_TRACE(step);
    target_.blocksUntilFailure = step;
    expectRepeatCompletes(Run(source_), FileError::Write);
    reportsUntilCancel_ = step;
    expectRepeatCompletes(Run(source_), FileError::Canceled);
  }
  for (size_t cut = 30; cut < source_.size() - empty_.size(); cut += 4999) {
    SCOPED_TRACE(cut);
    expectRepeatCompletes(Run({source_.begin(), source_.begin() + cut}), FileError::Read);
  }
}

TEST_F(Chunker, RefusesImpossibleHeaders) {
  for (const auto* header : {
           "01000000 000000",                              // Cut short.
           "01000000 00000000 ffffffffffffffff 00000000",  // A negative size.
           "09000000 00000000 0700000000000000 00000000",  // No room for the offset.
           "04000000 00000000 ffffffffffffff7f 02000000",  // Name and data overflow.
       }) {
    for (const uint32_t flags : {0u, BackupFlag::kNoData | BackupFlag::kDataOnly}) {
      EXPECT_CODE(Run(FromHex(header), flags).GetSubError(), FileError::Corrupted);
    }
  }
  EXPECT_TRUE(got_.bytes.empty());
  const Bytes hugeName = FromHex("01000000 00000000 0000000000000000 ffffffff");
  EXPECT_TRUE(Run(hugeName, BackupFlag::kNoData).FindCode(FileError::EndOfFile));
}

TEST(UsnBatches, RecordsMustFitTheAnswer) {
  const auto parse = [](uint32_t length, uint16_t nameOffset, size_t answerSize = 8 + 64) {
    UsnRecord record{};
    record.length = length;
    record.nameOffset = nameOffset;
    record.nameSize = 4;
    Bytes answer(8 + 64);
    MutableByteView(answer).Write(8, record);
    return ErrorThrownBy([&] { ParseFileRecordInfo(ConstByteSpan(answer).first(answerSize), 0); });
  };
  EXPECT_OK(parse(64, 60));
  EXPECT_CODE(parse(64, 60, 8), FileError::UsnEntryNotFound);
  EXPECT_CODE(parse(64, 60, 7), FileError::Corrupted);
  EXPECT_CODE(parse(0, 60), FileError::Corrupted);
  EXPECT_CODE(parse(72, 60), FileError::Corrupted);
  EXPECT_CODE(parse(64, 62), FileError::Corrupted);
}

}  // namespace
