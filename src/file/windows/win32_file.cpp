#include "file/windows/win32_file.h"

#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "common/windows_error.h"
#include "file/nt/reparse.h"
#include "file/windows/file_time.h"
#include "file/windows/nt_api.h"

namespace {

constexpr uint64_t kMaxPiece = 0x8000'0000;
constexpr uint64_t kMinReadPiece = 4096;

constexpr ULONG kBasicInformation = 4;
constexpr ULONG kPriorityHintInformation = 43;
constexpr ULONG kVolumeSizeInformation = 3;

uint64_t HalfRoundedUp(uint64_t size) {
  return (size + 1) / 2;
}

// The failures of a write that a smaller piece may get past.
bool SmallerPiecesMayPass(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_DISK_FULL;
}

bool MeansPieceTooLarge(DWORD error) {
  return error == ERROR_IO_DEVICE || error == ERROR_NO_SYSTEM_RESOURCES ||
         error == ERROR_WORKING_SET_QUOTA;
}

bool ReadPiece(HANDLE handle, ByteSpan piece, DWORD& read) {
  const auto attempt = [&] { return ReadFile(handle, piece.data(), piece.size(), &read, nullptr); };
  return attempt() || (GetLastError() == ERROR_LOCK_VIOLATION && attempt());
}

bool GrowWorkingSet(size_t bytes) {
  SIZE_T minimum = 0;
  SIZE_T maximum = 0;
  return GetProcessWorkingSetSize(GetCurrentProcess(), &minimum, &maximum) &&
         SetProcessWorkingSetSize(GetCurrentProcess(), minimum + bytes, maximum + bytes);
}

OVERLAPPED AtOffset(uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = LowHalf(offset);
  overlapped.OffsetHigh = HighHalf(offset);
  return overlapped;
}

template <typename Information>
Information Query(NtFunctions::QueryCall call, const char* name, HANDLE handle,
                  ULONG informationClass) {
  Information information{};
  IO_STATUS_BLOCK statusBlock{};
  const NTSTATUS status =
      call(handle, &statusBlock, &information, sizeof(information), informationClass);
  if (!NT_SUCCESS(status)) {
    SetLastErrorFromStatus(status);
    throw MakeWin32Error(name, FileError::NotSupported);
  }
  return information;
}

// The run of clusters that holds `cluster` of the file.
RETRIEVAL_POINTERS_BUFFER FindExtent(HANDLE handle, int64_t cluster) {
  RETRIEVAL_POINTERS_BUFFER answer{};
  DWORD size = 0;
  if (!ControlDevice(handle, FSCTL_GET_RETRIEVAL_POINTERS, AsBytes(cluster),
                     AsWritableBytes(answer), &size) &&
      GetLastError() != ERROR_MORE_DATA) {
    throw MakeWin32Error("FSCTL_GET_RETRIEVAL_POINTERS", FileError::EndOfFile);
  }
  if (size < sizeof(answer) || answer.ExtentCount == 0 || cluster < answer.StartingVcn.QuadPart ||
      cluster >= answer.Extents[0].NextVcn.QuadPart) {
    throw MakeError(FileError::EndOfFile);
  }
  return answer;
}

void SetPriorityHint(HANDLE handle, uint32_t hint) {
  const auto setInformation = ResolveNtFunctions().setInformationFile;
  if (setInformation == nullptr) {
    throw MakeError(FileError::NotSupported);
  }
  IO_STATUS_BLOCK statusBlock{};
  const NTSTATUS status =
      setInformation(handle, &statusBlock, &hint, sizeof(hint), kPriorityHintInformation);
  if (!NT_SUCCESS(status)) {
    throw MakeError(FileError::Write).AddNTStatus(status);
  }
}

void MakeSparse(HANDLE handle, uint64_t offset, uint64_t length) {
  if (!ControlDevice(handle, FSCTL_SET_SPARSE, {})) {
    throw MakeWin32Error("FSCTL_SET_SPARSE", FileError::Write);
  }
  FILE_ZERO_DATA_INFORMATION range{};
  range.FileOffset.QuadPart = static_cast<int64_t>(offset);
  range.BeyondFinalZero.QuadPart = static_cast<int64_t>(offset + length);
  if (!ControlDevice(handle, FSCTL_SET_ZERO_DATA, AsBytes(range))) {
    throw MakeWin32Error("FSCTL_SET_ZERO_DATA", FileError::Write);
  }
}

void ForwardControlCode(HANDLE handle, DeviceControlRequest& request) {
  DWORD size = 0;
  const bool succeeded = ControlDevice(handle, request.code, request.input, request.output, &size);
  request.windowsError = succeeded ? ERROR_SUCCESS : GetLastError();
  request.bytesReturned = succeeded ? size : 0;
}

}  // namespace

void win32_file::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Guard([&] {
    uint64_t largestPiece = kMaxPiece;
    while (done < buffer.size()) {
      const ByteSpan piece = buffer.subspan(done, std::min(largestPiece, buffer.size() - done));
      DWORD read = 0;
      if (ReadPiece(Handle(), piece, read)) {
        done += read;
        if (read < piece.size()) {
          return;
        }
      } else if (GetLastError() == ERROR_NO_SYSTEM_RESOURCES && piece.size() > kMinReadPiece) {
        largestPiece = std::max(HalfRoundedUp(piece.size()), kMinReadPiece);
      } else {
        throw MakeWin32Error("ReadFile", FileError::Read);
      }
    }
  });
}

void win32_file::Write(ConstByteSpan buffer, uint64_t& done) {
  done = 0;
  ForgetRefusal();
  Guard([&] {
    for (uint64_t piece = std::min(buffer.size(), kMaxPiece);;) {
      DWORD written = 0;
      DWORD refusal = ERROR_SUCCESS;
      if (!WriteFile(Handle(), buffer.data() + done, piece, &written, nullptr)) {
        refusal = GetLastError();
        if (!SmallerPiecesMayPass(refusal)) {
          throw MakeWin32Error("WriteFile", FileError::Write);
        }
      }
      if (written == 0 && piece > 1) {
        piece = HalfRoundedUp(piece);
        continue;
      }
      done += written;
      const uint64_t remaining = buffer.size() - done;
      if (remaining == 0 || written < piece) {
        if (remaining != 0) {
          NoteRefusal(refusal, "WriteFile");
        }
        return;
      }
      if (remaining <= piece) {
        piece = piece == kMaxPiece ? remaining : HalfRoundedUp(remaining);
      }
    }
  });
}

void win32_file::NoteRefusal(DWORD refusal, const char* function) {
  if (refusal != ERROR_SUCCESS) {
    SetLastError(refusal);
    refusal_ = MakeWin32Error(function, FileError::Write);
  }
}

void win32_file::Flush() {
  Guard([&] {
    if (!FlushFileBuffers(Handle())) {
      throw MakeWin32Error("FlushFileBuffers", FileError::Write);
    }
  });
}

void win32_file::Truncate(uint64_t size) {
  if (HasError()) {
    return;
  }
  const uint64_t position = SeekRel(0);
  Seek(static_cast<int64_t>(size));
  if (HasError()) {
    return;
  }
  if (!SetEndOfFile(Handle())) {
    SetError(MakeWin32Error("SetEndOfFile", FileError::Write));
  }
  Seek(static_cast<int64_t>(position));
}

uint64_t win32_file::Seek(int64_t offset, DWORD origin) {
  auto high = static_cast<LONG>(HighHalf(offset));
  SetLastError(ERROR_SUCCESS);
  const DWORD low = SetFilePointer(Handle(), static_cast<LONG>(LowHalf(offset)), &high, origin);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    SetError(MakeWin32Error("SetFilePointer", FileError::Seek));
    return 0;
  }
  return JoinHalves(high, low);
}

void win32_file::LockShared(uint64_t offset, uint64_t length, bool wait) {
  Lock(0, offset, length, wait);
}

void win32_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
  Lock(LOCKFILE_EXCLUSIVE_LOCK, offset, length, wait);
}

void win32_file::Lock(DWORD flags, uint64_t offset, uint64_t length, bool wait) {
  Guard([&] {
    OVERLAPPED start = AtOffset(offset);
    if (!LockFileEx(Handle(), flags | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, LowHalf(length),
                    HighHalf(length), &start)) {
      throw MakeWin32Error("LockFileEx", FileError::Lock);
    }
  });
}

void win32_file::Unlock(uint64_t offset, uint64_t length) {
  Guard([&] {
    OVERLAPPED start = AtOffset(offset);
    if (!UnlockFileEx(Handle(), 0, LowHalf(length), HighHalf(length), &start)) {
      throw MakeWin32Error("UnlockFileEx", FileError::Lock);
    }
  });
}

void win32_file::IOCTL(ControlRequest& request) {
  Guard([&] {
    if (auto* allocation = request.As<AllocationMapRequest>()) {
      allocation->map.clear();
      allocation->map = GetAllocationMap(allocation->offset, allocation->length);
    } else if (auto* sector = request.As<VolumeSectorRequest>()) {
      GetVolumeSector(*sector);
    } else if (auto* control = request.As<DeviceControlRequest>()) {
      ForwardControlCode(Handle(), *control);
    } else if (const auto* priority = request.As<PriorityHintRequest>()) {
      SetPriorityHint(Handle(), priority->hint);
    } else if (const auto* times = request.As<SetFileTimesRequest>()) {
      if (!SetFileTimesMs(Handle(), times->modification, times->creation, times->access)) {
        throw MakeWin32Error("SetFileTime", FileError::Write);
      }
    } else if (const auto* compression = request.As<CompressionRequest>()) {
      SetCompressAttributes(Handle(), compression->compress);
    } else if (const auto* sparse = request.As<SparseDataRequest>()) {
      MakeSparse(Handle(), sparse->offset, sparse->length);
    } else if (auto* shortWrite = request.As<ShortWriteCauseRequest>()) {
      shortWrite->cause = refusal_;
    } else {
      file_object::IOCTL(request);
    }
  });
}

void win32_file::SetCompressAttributes(HANDLE handle, bool compress) {
  if (!SetCompression(handle, compress)) {
    throw MakeWin32Error("FSCTL_SET_COMPRESSION", FileError::NotSupported);
  }
}

AllocationMap win32_file::GetAllocationMap(uint64_t offset, uint64_t length) const {
  static_assert(sizeof(AllocatedRange) == sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  const AllocatedRange asked{offset, length};
  AllocationMap map(1);
  DWORD size = 0;
  while (!ControlDevice(Handle(), FSCTL_QUERY_ALLOCATED_RANGES, AsBytes(asked),
                        WritableElementBytes(map), &size)) {
    if (GetLastError() != ERROR_MORE_DATA) {
      throw MakeWin32Error("FSCTL_QUERY_ALLOCATED_RANGES", FileError::NotSupported);
    }
    map.resize(map.size() * 2);
  }
  if (size % sizeof(asked) != 0) {
    throw MakeError(FileError::NotSupported);
  }
  map.resize(size / sizeof(asked));
  return map;
}

void win32_file::GetVolumeSector(VolumeSectorRequest& request) {
  const NtFunctions& nt = ResolveNtFunctions();
  if (!nt.queryInformationFile || !nt.queryVolumeInformationFile || !nt.statusToDosError) {
    throw MakeError(FileError::NotSupported);
  }
  const auto file = Query<FILE_BASIC_INFORMATION>(nt.queryInformationFile, "NtQueryInformationFile",
                                                  Handle(), kBasicInformation);
  if ((file.FileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED)) != 0) {
    throw MakeError(FileError::NotSupported);
  }
  const auto volume =
      Query<FILE_FS_SIZE_INFORMATION>(nt.queryVolumeInformationFile, "NtQueryVolumeInformationFile",
                                      Handle(), kVolumeSizeInformation);
  const int64_t sectorSize = volume.BytesPerSector;
  const int64_t sectorsPerCluster = volume.SectorsPerAllocationUnit;
  if (sectorSize == 0 || sectorsPerCluster == 0) {
    throw MakeError(FileError::NotSupported);
  }

  const auto position = static_cast<int64_t>(SeekRel(0));
  ThrowIfError();
  if (position < 0 || position % sectorSize != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  const int64_t cluster = position / sectorSize / sectorsPerCluster;
  const int64_t sectorInCluster = position / sectorSize % sectorsPerCluster;
  const RETRIEVAL_POINTERS_BUFFER extent = FindExtent(Handle(), cluster);
  const int64_t extentStart = extent.Extents[0].Lcn.QuadPart;
  const int64_t volumeCluster = extentStart + (cluster - extent.StartingVcn.QuadPart);
  request.sector = extentStart == -1 ? -1 : volumeCluster * sectorsPerCluster + sectorInCluster;
  request.sectorCount =
      (extent.Extents[0].NextVcn.QuadPart - cluster) * sectorsPerCluster - sectorInCluster;
  request.valid = true;
}

void win32_nocache_file::Write(const void* buffer, uint32_t size, uint32_t& done) {
  done = 0;
  const auto halve = [&](uint64_t piece) {
    return static_cast<uint32_t>((piece + sectorSize_) / 2);
  };
  ForgetRefusal();
  Guard([&] {
    bool mayGrowWorkingSet = true;
    for (uint32_t piece = std::min(size, largestPiece_);;) {
      piece -= piece % sectorSize_;
      DWORD written = 0;
      DWORD refusal = ERROR_SUCCESS;
      if (!WriteFile(Handle(), static_cast<const uint8_t*>(buffer) + done, piece, &written,
                     nullptr)) {
        refusal = GetLastError();
      }
      if (refusal != ERROR_SUCCESS && !SmallerPiecesMayPass(refusal)) {
        const Common::Error error = MakeWin32Error("WriteFileNoCache", FileError::Write);
        if (written == 0 && refusal == ERROR_WORKING_SET_QUOTA && mayGrowWorkingSet &&
            GrowWorkingSet(piece)) {
          mayGrowWorkingSet = false;
        } else if (written == 0 && MeansPieceTooLarge(refusal) && piece > sectorSize_) {
          largestPiece_ = halve(piece);
          piece = largestPiece_;
        } else {
          throw error;
        }
        continue;
      }
      if (written == 0 && piece > sectorSize_) {
        piece = halve(piece);
        continue;
      }
      done += written;
      const uint32_t remaining = size - done;
      if (remaining < sectorSize_ || written == 0 || written < piece) {
        if (remaining >= sectorSize_) {
          NoteRefusal(refusal, "WriteFileNoCache");
        }
        return;
      }
      if (piece >= remaining) {
        piece = halve(remaining);
      }
    }
  });
}

UniqueHandle OpenExisting(const std::u16string& path, DWORD access, DWORD share, DWORD flags) {
  return UniqueHandle(
      CreateFileW(AsWide(path), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
}

bool SetFileTimesMs(HANDLE handle, uint64_t modification, uint64_t creation, uint64_t access) {
  const FILETIME created = MsToFileTime(creation);
  const FILETIME accessed = MsToFileTime(access);
  const FILETIME modified = MsToFileTime(modification);
  return SetFileTime(handle, &created, &accessed, &modified);
}

bool ControlDevice(HANDLE handle, DWORD code, ConstByteSpan input, ByteSpan output,
                   DWORD* bytesReturned) {
  DWORD unused = 0;
  return DeviceIoControl(handle, code, const_cast<uint8_t*>(input.data()), input.size(),
                         output.data(), output.size(),
                         bytesReturned != nullptr ? bytesReturned : &unused, nullptr);
}

bool SetCompression(HANDLE handle, bool compress) {
  const USHORT format = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  return ControlDevice(handle, FSCTL_SET_COMPRESSION, AsBytes(format));
}

std::optional<Bytes> ReadReparseData(HANDLE handle) {
  Bytes data(kMaxReparseDataSize);
  DWORD size = 0;
  if (!ControlDevice(handle, FSCTL_GET_REPARSE_POINT, {}, data, &size)) {
    return std::nullopt;
  }
  data.resize(std::min<size_t>(size, data.size()));
  return data;
}
