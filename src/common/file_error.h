// The errors of files, directories and archives.
#pragma once

#include <new>

#include "common/error.h"

enum class FileError : uint32_t {
  Read = 0x40001,
  EndOfFile = 0x40002,
  Write = 0x40003,
  DiskFull = 0x40004,
  Seek = 0x40005,
  OutOfMemory = 0x40006,
  Open = 0x40007,
  Remove = 0x40008,
  Rename = 0x40009,
  Create = 0x4000A,
  NotReady = 0x4000B,
  ReadOnly = 0x4000C,
  Corrupted = 0x4000D,
  NotSupported = 0x4000E,
  Canceled = 0x4000F,
  Busy = 0x40010,
  NotFound = 0x40011,
  NotLastVolume = 0x40012,
  AlreadyExists = 0x40013,
  AccessDenied = 0x40014,
  NetworkDisconnected = 0x40015,
  Lock = 0x40017,
  Backup = 0x40019,
  Restore = 0x4001A,
  Decipher = 0x4001B,
  QuotaViolated = 0x4001D,
  InvalidUsage = 0x4001F,
  UnsupportedFileType = 0x40021,
  WriteSecurity = 0x40023,
  StreamNotSupported = 0x40024,
  Changed = 0x40026,
  UsnEntryNotFound = 0x4002A,
  UsnDataMissing = 0x4002B,
  PathNotFound = 0x4002D,
  WrongPassword = 0x4002F,
};

std::u16string_view MessageOf(FileError code);

// The error with its message, raised at the caller's statement.
[[nodiscard]] Common::Error MakeError(FileError code, const Common::ErrorSite& site = {});
[[nodiscard]] Common::Error MakeError(FileError code, const Common::Error& cause,
                                      const Common::ErrorSite& site = {});

// A write that found no room: FileError::DiskFull over the system's code for a full disk, which the
// exports hand on to the host, so that it can tell this from other failures.
[[nodiscard]] Common::Error MakeDiskFullError(const Common::ErrorSite& site = {});

// A file that cannot be created since its name `name` would not fit one name of a path:
// FileError::Create over the system's code for a name out of range, which the exports hand on.
[[nodiscard]] Common::Error MakeNameTooLongError(std::u16string_view name,
                                                 const Common::ErrorSite& site = {});

// Whether the system's code in `error` is the one for a name out of range.
bool IsNameTooLong(const Common::Error& error);

[[noreturn]] void ThrowCorrupted(const Common::ErrorSite& site = {});

// Raises 0x4000d at the caller's statement unless what was read from the disk is sound.
inline void RequireSound(bool sound, const Common::ErrorSite& site = {}) {
  if (!sound) [[unlikely]] {
    ThrowCorrupted(site);
  }
}

// For a ByteView that is to fail with another code.
template <FileError Code>
[[noreturn]] void ThrowFileError(const Common::ErrorSite& site) {
  throw MakeError(Code, site);
}

// The file error that stands for a Windows error code, or `fallback` when none does.
FileError MapWindowsError(uint32_t windowsCode, FileError fallback);

// From the returning style to the throwing one.
inline void ThrowIfFailed(const Common::Error& error) {
  if (error) {
    throw error;
  }
}

// And back: what `action` throws, exhausted memory as FileError::OutOfMemory.
template <class Action>
[[nodiscard]] Common::Error CaptureError(Action&& action, const Common::ErrorSite& site = {}) {
  try {
    action();
    return {};
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return MakeError(FileError::OutOfMemory, site);
  }
}
