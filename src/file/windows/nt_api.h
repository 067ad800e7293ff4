// The native calls that have no Win32 counterpart.
#pragma once

#include <string>
#include <string_view>

#include "file/windows/handle.h"

// After windows.h.
#include <winternl.h>

// A call that the system does not export is null.
struct NtFunctions {
  using QueryCall = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void* information, ULONG size,
                                     ULONG informationClass);
  using QueryDirectoryCall = NTSTATUS(NTAPI*)(HANDLE, HANDLE event, void* routine, void* context,
                                              IO_STATUS_BLOCK*, void* buffer, ULONG size,
                                              ULONG informationClass, BOOLEAN singleEntry,
                                              UNICODE_STRING* filter, BOOLEAN restart);

  decltype(&NtCreateFile) createFile;
  decltype(&NtClose) close;
  QueryDirectoryCall queryDirectoryFile;
  QueryCall queryInformationFile;
  QueryCall queryVolumeInformationFile;
  QueryCall setInformationFile;
  decltype(&RtlNtStatusToDosError) statusToDosError;
};

// Looks the calls up in ntdll.dll, once for the process.
const NtFunctions& ResolveNtFunctions();

// Makes the Win32 counterpart of `status` the thread's last error, and returns it.
DWORD SetLastErrorFromStatus(NTSTATUS status);

namespace detail {
void CloseNtHandle(HANDLE handle);
}
using UniqueNtHandle = HandleOwner<detail::CloseNtHandle>;

// A counted string over `text`. Throws FileError::Open if its length does not fit.
UNICODE_STRING MakeCountedString(std::u16string& text);

// The native name of a Win32 path with the attributes that open it regardless of case.
class NtObjectAttributes {
 public:
  explicit NtObjectAttributes(std::u16string_view path);
  NtObjectAttributes(const NtObjectAttributes&) = delete;
  NtObjectAttributes& operator=(const NtObjectAttributes&) = delete;

  OBJECT_ATTRIBUTES* Get() { return &attributes_; }

 private:
  std::u16string name_;
  UNICODE_STRING countedName_;
  OBJECT_ATTRIBUTES attributes_{};
};
