// Both kinds of archive on the system's own files, with their sharing rules and locks.

#include "backup/archive_cache.h"
#include "backup/archive_fixture.h"
#include "backup/archive_reader.h"
#include "file/windows/host_dir.h"
#include "support/windows/import_patch.h"

namespace backupmedia {
namespace {

// Runs on a real folder. Members are initialised in the order of their declaration, and dir_ opens
// the path of temp_, so temp_ must stay in front of it. Destruction goes the other way and
// releases dir_ first.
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
  // The new archive is a temporary that dies with this statement, so the first volume is closed
  // before the appender opens.
  WriteAndFlush(*CreateArchive(kSet, *dir_, u"sub\\arch.ext", params), data_);

  const auto appender = AppendToArchive(kSet, *dir_, u"sub\\arch.ext", params);
  const Bytes more = RandomBytes(5 * kMiB, 2);
  appender->Write(more);
  ArchiveVolumeInfo info;
  // The appended bytes go into a second volume, which stays locked until the appender has finished
  // it. Until then a reader of the set gets the first volume's data alone, and a second append
  // fails because the name of its volume is taken.
  EXPECT_CODE(GetArchiveVolumeInfo(*dir_, u"sub\\arch2.ext", info), FileError::Lock);
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, *dir_, u"sub\\arch.ext")), data_);
  EXPECT_THROWS_CODE(WriteAndFlush(*AppendToArchive(kSet, *dir_, u"sub\\arch.ext"), data_),
                     FileError::AlreadyExists);

  // Writes nothing more and only flushes, which completes the second volume.
  WriteAndFlush(*appender, {});
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kSet, *dir_, u"sub\\arch.ext")),
                    Joined(data_, more));
  ASSERT_OK(GetArchiveVolumeInfo(*dir_, u"sub\\arch2.ext", info));
  EXPECT_NE(info.modificationTime, 0u);
}

TEST_F(WindowsArchive, AContainerHasOneWriterAndRecyclesOnlyWithoutReaders) {
  constexpr ArchiveKind kContainer = ArchiveKind::Container;
  const auto writer = CreateArchive(kContainer, *dir_, u"arch.ext");
  // Each pass writes as many bytes as before but with another seed, so the size stays at 100,000
  // while the content changes.
  const auto overwrite = [&](int times) {
    for (int i = 0; i < times; ++i) {
      writer->Rewind();
      WriteAndFlush(*writer, RandomBytes(data_.size(), 2 + i));
    }
  };
  WriteAndFlush(*writer, data_);
  EXPECT_THROWS_CODE(AppendToArchive(kContainer, *dir_, u"arch.ext"), FileError::Lock);

  auto reader = OpenArchive(kContainer, *dir_, u"arch.ext");
  // The open reader must go on seeing the first content through three commits, so the blocks it
  // refers to can't be reused yet.
  overwrite(3);
  EXPECT_SAME_BYTES(ReadWholeFile(*reader), data_);
  reader.reset();
  // The size is taken only after the reader has gone and a commit has followed. From here on the
  // old blocks can be recycled, and six more overwrites must fit into the file as it is.
  writer->Flush();
  const uint64_t size = FileSize("arch.ext");
  overwrite(6);
  EXPECT_EQ(FileSize("arch.ext"), size);
}

// Where the disk's sectors are larger than the blocks, the volume is written through the system's
// cache, and a commit flushes it before the metadata and again after it.
TEST_F(WindowsArchive, AContainerOfBlocksSmallerThanTheSectorsIsFlushedAroundItsMetadata) {
  constexpr ArchiveKind kContainer = ArchiveKind::Container;
  constexpr uint32_t kBlock = 512;
  CreateContainer(*dir_, u"arch.ext", {.blockSize = kBlock});
  // Patched after the container was created. The real call runs first, as it fills in the sector
  // size that is then replaced by 4096, eight times the block.
  PATCH_IMPORT(GetDiskFreeSpaceW, [](auto real, LPCWSTR path, LPDWORD perCluster, LPDWORD sector,
                                     LPDWORD free, LPDWORD total) {
    const BOOL answered = real(path, perCluster, sector, free, total);
    *sector = 4096;
    return answered;
  });
  // The first open, unbuffered, learns the block size.
  DWORD lastFlags = 0;
  PATCH_IMPORT(CreateFileW,
               [&](auto real, LPCWSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE model) {
                 lastFlags = flags;
                 return real(path, access, share, security, disposition, flags, model);
               });
  // M for a write of a metadata copy, W for any other, F for a flush.
  std::string events;
  PATCH_IMPORT(WriteFile, [&](auto real, HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written,
                              LPOVERLAPPED overlapped) {
    LARGE_INTEGER position{};
    // A move by zero from the current place only reports the position. It has to be asked before
    // the real write, which advances it. The metadata copies lie at bytes 512 and 1024.
    SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT);
    events += position.QuadPart == kBlock || position.QuadPart == 2 * kBlock ? 'M' : 'W';
    return real(file, bytes, size, written, overlapped);
  });
  PATCH_IMPORT(FlushFileBuffers, [&](auto real, HANDLE file) {
    events += 'F';
    return real(file);
  });

  const auto appender = AppendToArchive(kContainer, *dir_, u"arch.ext");
  // Opening an appender makes one commit of its own: a metadata write and a flush.
  EXPECT_EQ(events, "MF");
  EXPECT_EQ(lastFlags & FILE_FLAG_NO_BUFFERING, 0u);
  events.clear();
  WriteAndFlush(*appender, data_);
  // Only data writes may come before the first flush. From that flush on, exactly one metadata
  // write and a closing flush follow.
  EXPECT_EQ(events.substr(0, events.find('F')).find_first_not_of('W'), std::string::npos) << events;
  EXPECT_EQ(events.substr(events.find('F')), "FMF") << events;
  EXPECT_SAME_BYTES(ReadWholeFile(*OpenArchive(kContainer, *dir_, u"arch.ext")), data_);
}

TEST_F(WindowsArchive, TheCacheSpillsIntoTheTemporaryFolder) {
  // The 100,000 bytes are twenty times the 5000 given to the cache. The buffer asked for at 777
  // must hold bytes 777 to 5776.
  ArchiveCache cache(5000, OpenTemporaryDir());
  cache.Append(data_);
  EXPECT_SAME_BYTES(cache.GetBuffer(777, 0, 1), ConstByteSpan(data_).subspan(777, 5000));
}

}  // namespace
}  // namespace backupmedia
