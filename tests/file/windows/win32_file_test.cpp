#include "file/windows/win32_file.h"

#include "common/byte_view.h"
#include "common/clock.h"
#include "file/windows/file_time.h"
#include "file/windows/host_fixture.h"

namespace {

class HostFile : public HostFolderTest {
 protected:
  std::unique_ptr<rio_file> file_ = dir_->Create(u"f", /*share=*/true);
};

TEST_F(HostFile, KeepsItsPositionAndItsFirstError) {
  file_->Write(ToBytes("0123456789"));
  file_->Truncate(4);
  EXPECT_EQ(file_->SeekRel(0), 10u);
  // The low half of this position is the system's sign of failure.
  EXPECT_EQ(file_->Seek(0x1'FFFF'FFFF), 0x1'FFFF'FFFFu);
  file_->Rewind();
  Bytes buffer(10);
  uint64_t done = 0;
  file_->Read(buffer, done);
  EXPECT_EQ(done, 4u);
  EXPECT_OK(file_->GetError());

  EXPECT_EQ(file_->Seek(-1), 0u);
  file_->Write(ToBytes("lost"));
  file_->Truncate(0);
  EXPECT_EQ(file_->SeekEnd(-1), 3u);
  EXPECT_CODE(file_->TakeError(), FileError::Seek);
  EXPECT_EQ(Run("cat f"), "0123");
}

TEST_F(HostFile, FillsTheDiskToTheLastByteAndThenReportsItFull) {
  const Bytes data = RandomBytes(10'000);
  DWORD room = 7777;
  DWORD refusal = ERROR_DISK_FULL;
  {
    PATCH_IMPORT(WriteFile, [&](auto real, HANDLE file, auto bytes, DWORD size, auto... rest) {
      return size <= room ? (room -= size, real(file, bytes, size, rest...)) : FailWith(refusal);
    });
    uint64_t done = 0;
    file_->Write(data, done);
    EXPECT_EQ(done, 7777u);
    EXPECT_OK(file_->GetError());
    file_->Write(data);
    EXPECT_CODE(file_->TakeError(), FileError::DiskFull);

    refusal = ERROR_CRC;
    file_->Write(data);
  }
  EXPECT_CODE(file_->GetError(), FileError::Write);
  EXPECT_EQ(file_->GetError().GetStringParameter("function"), "WriteFile");
  EXPECT_EQ(ReadHostFile(folder_ / "f"), Bytes(data.begin(), data.begin() + 7777));
}

// The system's code of a failure, as the exports hand it on.
uint64_t SystemCodeOf(const Common::Error& error) {
  return error.FindCode(Common::kSystemErrorCode).GetNumericParameter("code");
}

TEST_F(HostFile, AShortWriteSaysWhatTheSystemRefused) {
  struct Refusal {
    DWORD code;
    FileError error;
  };
  const Refusal refusals[] = {{ERROR_DISK_FULL, FileError::DiskFull},
                              {ERROR_HANDLE_DISK_FULL, FileError::DiskFull},
                              {ERROR_ACCESS_DENIED, FileError::AccessDenied},
                              {ERROR_WRITE_PROTECT, FileError::ReadOnly},
                              {ERROR_INVALID_PARAMETER, FileError::Write}};
  const Bytes data = RandomBytes(3000);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.code);
    DWORD room = 1000;
    PATCH_IMPORT(WriteFile, [&](auto real, HANDLE file, auto bytes, DWORD size, auto... rest) {
      return size <= room ? (room -= size, real(file, bytes, size, rest...))
                          : FailWith(refusal.code);
    });
    uint64_t done = 0;
    file_->Write(data, done);
    EXPECT_EQ(done, 1000u);
    EXPECT_OK(file_->GetError());
    file_->Write(data);
    const Common::Error failure = file_->TakeError();
    EXPECT_CODE(failure, refusal.error);
    EXPECT_EQ(SystemCodeOf(failure), 0x8007'0000u | refusal.code);
  }

  // A write that the system cuts short without a word finds the disk full.
  PATCH_IMPORT(WriteFile,
               [&](auto real, HANDLE file, auto bytes, DWORD size, DWORD* written, auto... rest) {
                 return real(file, bytes, std::min<DWORD>(size, 10), written, rest...);
               });
  file_->Write(data);
  const Common::Error failure = file_->TakeError();
  EXPECT_CODE(failure, FileError::DiskFull);
  EXPECT_EQ(SystemCodeOf(failure), 0x8007'0000u | ERROR_DISK_FULL);
}

TEST_F(HostFile, ReadsInSmallerPiecesWhileTheSystemIsShortOfResources) {
  const Bytes data = RandomBytes(100'000);
  file_->Write(data);
  file_->Rewind();
  DWORD limit = 5000;
  int calls = 0;
  PATCH_IMPORT(ReadFile, [&](auto real, HANDLE file, auto bytes, DWORD size, auto... rest) {
    if (size > limit) {
      return FailWith(ERROR_NO_SYSTEM_RESOURCES);
    }
    return ++calls % 2 == 1 ? FailWith(ERROR_LOCK_VIOLATION) : real(file, bytes, size, rest...);
  });
  Bytes read(data.size());
  file_->Read(read);
  EXPECT_OK(file_->GetError());
  EXPECT_EQ(read, data);

  limit = 4095;
  file_->Read(read);
  EXPECT_CODE(file_->GetError(), FileError::Read);
}

TEST_F(HostFile, LocksConflictBetweenHandles) {
  const auto other = dir_->OpenIO(u"f", true);
  constexpr uint64_t kFar = 5 * kGiB;
  file_->LockShared(kFar, kFar, false);
  other->LockShared(kFar, 1, false);
  other->Unlock(kFar, 1);
  other->LockExclusive(kFar % (4 * kGiB), 1, false);
  EXPECT_OK(other->GetError());
  other->LockExclusive(2 * kFar - 1, 1, false);
  EXPECT_CODE(other->TakeError(), FileError::Lock);
  file_->Unlock(kFar, kFar);
  other->LockExclusive(2 * kFar - 1, 1, true);
  EXPECT_OK(other->GetError());
  file_->Unlock(kFar, kFar);
  EXPECT_CODE(file_->GetError(), FileError::Lock);
}

TEST_F(HostFile, UnbufferedWritesKeepToWholeSectorsAndRememberWhatFits) {
  NoCacheDirRequest request;
  ASSERT_OK(Send(*dir_, request));
  EXPECT_FALSE(request.dir->OpenNoCache(u"raw", NoCacheMode::CreateAlways, false));
  EXPECT_CODE(dir_->GetError(), FileError::NotSupported);
  const uint32_t sector = request.dir->GetSectorSize();
  EXPECT_FALSE(request.dir->OpenNoCache(u"raw", NoCacheMode::OpenExisting, false));
  EXPECT_CODE(dir_->GetError(), FileError::NotFound);
  const auto opened = request.dir->OpenNoCache(u"raw", NoCacheMode::OpenAlways, true);
  auto& file = dynamic_cast<win32_nocache_file&>(*opened);

  const Bytes data = RandomBytes(21 * sector + 7);
  DWORD limit = 5 * sector;
  int refusals = 0;
  int growths = 0;
  PATCH_IMPORT(SetProcessWorkingSetSize, [&](auto...) { return ++growths; });
  PATCH_IMPORT(WriteFile, [&](auto real, HANDLE handle, auto bytes, DWORD size, auto... rest) {
    EXPECT_EQ(size % sector, 0u);
    return size <= limit ? real(handle, bytes, size, rest...)
                         : (++refusals, FailWith(ERROR_WORKING_SET_QUOTA));
  });
  uint32_t done = 0;
  file.Write(data.data(), data.size(), done);
  EXPECT_EQ(done, 21 * sector);
  EXPECT_EQ(growths, 1);
  EXPECT_EQ(ReadHostFile(folder_ / "raw"), Bytes(data.begin(), data.end() - 7));

  refusals = 0;
  file.Write(data.data(), data.size(), done);
  EXPECT_EQ(refusals, 0);
  EXPECT_OK(file.GetError());
  limit = 0;
  file.Write(data.data(), data.size(), done);
  limit = MAXDWORD;
  EXPECT_CODE(file.GetError(), FileError::Write);
}

TEST_F(HostFile, SetsOnlyTheTimesThatAreGiven) {
  SetFileTimesRequest times;
  times.modification = 1'234'567'890'123;
  EXPECT_OK(Send(*file_, times));
  times.modification = 0;
  times.access = 1'000'000'000'000;
  EXPECT_OK(Send(*file_, times));
  EXPECT_EQ(Run("stat -c '%.3Y %X' f"), "1234567890.123 1000000000\n");

  const uint64_t before1970 = -uint64_t{86'400'000};
  EXPECT_EQ(FileTimeToMs(MsToFileTime(before1970)), before1970);
  EXPECT_EQ(FileTimeToMs(MsToFileTime(315'532'800'000 + GetTimeZoneBiasMs())), 0u);
  EXPECT_EQ(FileTimeToMs({}), 0u);
}

TEST_F(HostFile, FreesRangesAndListsThoseThatRemain) {
  const AllocationMap ranges{{0, 10}, {20, 10}, {5 * kGiB, 1}};
  std::vector<std::string> calls;
  DWORD failure = ERROR_SUCCESS;
  const FakeControlCodes codes([&](FakeControlCodes::Call call) -> DWORD {
    if (call.code != FSCTL_QUERY_ALLOCATED_RANGES) {
      calls.push_back(ToHex(AsBytes(be32(call.code))) + " " + ToHex(call.input));
    } else if (call.output.size() < ElementBytes(ranges).size()) {
      return ERROR_MORE_DATA;
    } else {
      call.Answer(ElementBytes(ranges));
    }
    return failure;
  });
  SparseDataRequest sparse;
  sparse.offset = 0x100;
  sparse.length = 0x20;
  CompressionRequest compression;
  compression.compress = true;
  AllocationMapRequest allocation;
  EXPECT_OK(Send(*file_, sparse));
  EXPECT_OK(Send(*file_, compression));
  EXPECT_OK(Send(*file_, allocation));
  EXPECT_EQ(allocation.map, ranges);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "000900c4 ", "000980c8 00010000000000002001000000000000", "0009c040 0100"}));

  failure = ERROR_NOT_SUPPORTED;
  EXPECT_CODE(Send(*file_, sparse), FileError::Write);
  EXPECT_CODE(Send(*file_, compression), FileError::NotSupported);
  EXPECT_CODE(Send(*file_, allocation), FileError::NotSupported);
  EXPECT_TRUE(allocation.map.empty());
  DeviceControlRequest control;
  EXPECT_OK(Send(*file_, control));
  EXPECT_EQ(control.windowsError, failure);
  AllocationInfoRequest unknown;
  EXPECT_CODE(Send(*file_, unknown), FileError::NotSupported);
}

TEST_F(HostFile, FindsTheVolumeSectorOfItsPosition) {
  DWORD perCluster = 0;
  DWORD sector = 0;
  DWORD unused = 0;
  ASSERT_TRUE(
      GetDiskFreeSpaceW(AsWide(folder_.DrivePath()), &perCluster, &sector, &unused, &unused));
  RETRIEVAL_POINTERS_BUFFER extent{};
  extent.ExtentCount = 1;
  extent.StartingVcn.QuadPart = 10;
  extent.Extents[0].NextVcn.QuadPart = 20;
  extent.Extents[0].Lcn.QuadPart = 1000;
  const FakeControlCodes codes([&](FakeControlCodes::Call call) {
    call.Answer(AsBytes(extent));
    return ERROR_MORE_DATA;
  });
  VolumeSectorRequest request;
  file_->Seek((12 * perCluster + 1) * sector);
  EXPECT_OK(Send(*file_, request));
  EXPECT_EQ(request.sector, 1002 * perCluster + 1);
  EXPECT_EQ(request.sectorCount, 8 * perCluster - 1);
  EXPECT_TRUE(request.valid);

  extent.Extents[0].Lcn.QuadPart = -1;
  EXPECT_OK(Send(*file_, request));
  EXPECT_EQ(request.sector, -1);
  for (const int64_t outside : {12 * perCluster * sector + 1, 20 * perCluster * sector}) {
    file_->Seek(outside);
    EXPECT_CODE(Send(*file_, request), FileError::EndOfFile);
  }
}

}  // namespace
