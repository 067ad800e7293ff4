#include "file/windows/nt_api.h"

#include <limits>

#include "common/file_error.h"
#include "file/nt/long_path.h"

const NtFunctions& ResolveNtFunctions() {
  static const NtFunctions functions = [] {
    NtFunctions found{};
    const auto find = [module = GetModuleHandleW(L"ntdll.dll")]<typename F>(F& function,
                                                                            const char* name) {
      function = FindExport<F>(module, name);
    };
    find(found.createFile, "NtCreateFile");
    find(found.close, "NtClose");
    find(found.queryDirectoryFile, "NtQueryDirectoryFile");
    find(found.queryInformationFile, "NtQueryInformationFile");
    find(found.queryVolumeInformationFile, "NtQueryVolumeInformationFile");
    find(found.setInformationFile, "NtSetInformationFile");
    find(found.statusToDosError, "RtlNtStatusToDosError");
    return found;
  }();
  return functions;
}

DWORD SetLastErrorFromStatus(NTSTATUS status) {
  const auto convert = ResolveNtFunctions().statusToDosError;
  const DWORD error = convert != nullptr ? convert(status) : ERROR_MR_MID_NOT_FOUND;
  SetLastError(error);
  return error;
}

void detail::CloseNtHandle(HANDLE handle) {
  ResolveNtFunctions().close(handle);
}

UNICODE_STRING MakeCountedString(std::u16string& text) {
  const size_t size = text.size() * sizeof(char16_t);
  if (size > std::numeric_limits<USHORT>::max()) {
    throw MakeError(FileError::Open);
  }
  return {static_cast<USHORT>(size), static_cast<USHORT>(size), AsWide(text.data())};
}

NtObjectAttributes::NtObjectAttributes(std::u16string_view path)
    : name_(MakeNtObjectName(path)), countedName_(MakeCountedString(name_)) {
  attributes_.Length = sizeof(attributes_);
  attributes_.ObjectName = &countedName_;
  attributes_.Attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;
}
