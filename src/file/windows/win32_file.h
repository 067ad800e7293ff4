// Files of the running system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file/control.h"
#include "file/file.h"
#include "file/windows/handle.h"

// A file over a synchronous handle. Answers "ALCM", "GSEC", "WIOC", "SPHI", "SFTM", "CMPR", "SDAT"
// and "SWRC". Unlike all else, positioning acts despite a stored error.
class win32_file : public rio_file {
 public:
  explicit win32_file(UniqueHandle handle) : handle_(std::move(handle)) {}

  using rio_file::Read;
  using rio_file::Write;

  void Read(ByteSpan buffer, uint64_t& done) override;

  // Fills the disk to the last byte that fits. A full, write-protected or refusing medium shows as
  // a short write without error; "SWRC" then answers what the system said.
  void Write(ConstByteSpan buffer, uint64_t& done) override;

  void Flush() override;
  void Truncate(uint64_t size) override;
  uint64_t Seek(int64_t position) override { return Seek(position, FILE_BEGIN); }
  uint64_t SeekRel(int64_t delta) override { return Seek(delta, FILE_CURRENT); }
  uint64_t SeekEnd(int64_t delta) override { return Seek(delta, FILE_END); }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  void IOCTL(ControlRequest& request) override;

  // Throws Common::Error.
  static void SetCompressAttributes(HANDLE handle, bool compress);

 protected:
  HANDLE Handle() const { return handle_.Get(); }
  // Keeps the refusal that the system has just given to `function`, which ends a write short.
  void NoteRefusal(DWORD refusal, const char* function);
  void ForgetRefusal() { refusal_ = {}; }

 private:
  uint64_t Seek(int64_t offset, DWORD origin);
  void Lock(DWORD flags, uint64_t offset, uint64_t length, bool wait);
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length) const;
  void GetVolumeSector(VolumeSectorRequest& request);

  UniqueHandle handle_;
  Common::Error refusal_;  // Of the last write, if that ended short for it.
};

// A file opened for unbuffered I/O: the caller aligns addresses, offsets and sizes to the sector.
class win32_nocache_file : public win32_file {
 public:
  win32_nocache_file(UniqueHandle handle, uint32_t sectorSize)
      : win32_file(std::move(handle)), sectorSize_(sectorSize) {}

  using win32_file::Write;

  // Writes whole sectors only, in pieces as large as the system has shown it can take.
  virtual void Write(const void* buffer, uint32_t size, uint32_t& done);

 private:
  uint32_t sectorSize_;
  uint32_t largestPiece_ = UINT32_MAX;
};

inline constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr DWORD kShareAll = kShareReadWrite | FILE_SHARE_DELETE;

// Opens directories too, and a reparse point rather than its target.
inline constexpr DWORD kOpenEntryItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Empty, with the last error set, on failure.
UniqueHandle OpenExisting(const std::u16string& path, DWORD access, DWORD share, DWORD flags);

// Sets the times of an open file; 0 leaves a time as it is. False with the last error set.
bool SetFileTimesMs(HANDLE handle, uint64_t modification, uint64_t creation, uint64_t access);

// A synchronous control code. False with the last error set.
bool ControlDevice(HANDLE handle, DWORD code, ConstByteSpan input, ByteSpan output = {},
                   DWORD* bytesReturned = nullptr);

// False with the last error set.
bool SetCompression(HANDLE handle, bool compress);

// The data of a file opened as a reparse point. Nothing, with the last error set, on failure.
std::optional<Bytes> ReadReparseData(HANDLE handle);
