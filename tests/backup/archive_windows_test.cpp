// Both kinds of archive on the system's own files, with their sharing rules and locks.

#include "backup/archive_cache.h"
#include "backup/archive_fixture.h"
#include "backup/archive_reader.h"
#include "file/windows/host_dir.h"

namespace backupmedia {
namespace {

class WindowsArchive : public testing::Test {
 protected:
  uint64_t FileSize(std::string_view name) const { return ReadHostFile(temp_ / name).size(); }

  const TempDir temp_;
  const std::unique_ptr<rio_dir> dir_ = CreateCurrentDir()->OpenDir(WindowsPath(temp_.Path()));
  const Bytes data_ = RandomBytes(100'000);
};

TEST_F(WindowsArchive, ASetCanBeReadWhileItIsAppendedTo) {
  constexpr ArchiveKind kSet = ArchiveKind::VolumeSet;
  const FileSpaceParams params{.unbuffered = true};
  dir_->CreateDir(u"sub");
  WriteAndFlush(*CreateArchive(kSet, *dir_, u"sub\\arch.ext", params), data_);

  const auto appender = AppendToArchive(kSet, *dir_, u"sub\\arch.ext", params);
  const Bytes more = RandomBytes(5 * kMiB, 2);
  appender->Write(more);
  ArchiveVolumeInfo info;
  EXPECT_CODE(GetArchiveVolumeInfo(*dir_, u"sub\\arch2.ext", info), FileError::Lock);
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, *dir_, u"sub\\arch.ext")), data_);
  EXPECT_THROWS_CODE(WriteAndFlush(*AppendToArchive(kSet, *dir_, u"sub\\arch.ext"), data_),
                     FileError::AlreadyExists);

  WriteAndFlush(*appender, {});
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, *dir_, u"sub\\arch.ext")),
                    Joined(data_, more));
  ASSERT_OK(GetArchiveVolumeInfo(*dir_, u"sub\\arch2.ext", info));
  EXPECT_NE(info.modificationTime, 0u);
}

TEST_F(WindowsArchive, AContainerHasOneWriterAndRecyclesOnlyWithoutReaders) {
  constexpr ArchiveKind kContainer = ArchiveKind::Container;
  const auto writer = CreateArchive(kContainer, *dir_, u"arch.ext");
  const auto overwrite = [&](int times) {
    for (int i = 0; i < times; ++i) {
      writer->Rewind();
      WriteAndFlush(*writer, RandomBytes(data_.size(), 2 + i));
    }
  };
  WriteAndFlush(*writer, data_);
  EXPECT_THROWS_CODE(AppendToArchive(kContainer, *dir_, u"arch.ext"), FileError::Lock);

  auto reader = OpenArchive(kContainer, *dir_, u"arch.ext");
  overwrite(3);
  EXPECT_SAME_BYTES(ReadWholeFile(*reader), data_);
  reader.reset();
  writer->Flush();
  const uint64_t size = FileSize("arch.ext");
  overwrite(6);
  EXPECT_EQ(FileSize("arch.ext"), size);
}

TEST_F(WindowsArchive, TheCacheSpillsIntoTheTemporaryFolder) {
  ArchiveCache cache(5000, OpenTemporaryDir());
  cache.Append(data_);
  EXPECT_SAME_BYTES(cache.GetBuffer(777, 0, 1), ConstByteSpan(data_).subspan(777, 5000));
}

}  // namespace
}  // namespace backupmedia
