// The hooks of the runtime's delay-load helper: a library that is loaded on first use may be
// placed through the registry, and one that is missing is a Common::Error at that first call.
#include <windows.h>

#include <delayimp.h>

#include "common/error.h"
#include "common/text.h"
#include "common/wide_windows.h"
#include "winex/registry_key.h"

namespace {

enum class DelayLoadError : uint32_t {
  Library = 0x140FA1,
  FunctionByName = 0x140FA2,
  FunctionByOrdinal = 0x140FA3,
};

std::u16string ComponentPathLookup(const char* fileName, const std::u16string& keyPath) {
  const RegistryKey machine(HKEY_LOCAL_MACHINE);
  return machine.Exists(keyPath, 0, /*readOnly=*/true)
             ? machine.QueryString(keyPath, Utf8ToUtf16(fileName), u"")
             : u"";
}

// Null leaves the library to the system's usual search.
FARPROC WINAPI NotifyHook(unsigned notification, DelayLoadInfo* info) {
  if (notification != dliNotePreLoadLibrary) {
    return nullptr;
  }
  for (const char16_t* keyPath :
       {uR"(Software\Quorvix\GlobalComponents)", uR"(Software\Quorvix\CommonComponents)"}) {
    if (const std::u16string path = ComponentPathLookup(info->szDll, keyPath); !path.empty()) {
      return reinterpret_cast<FARPROC>(
          LoadLibraryExW(AsWide(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    }
  }
  return nullptr;
}

FARPROC WINAPI FailureHook(unsigned notification, DelayLoadInfo* info) {
  const Common::ErrorField path("path", info->szDll);
  Common::Error error;
  if (notification == dliFailLoadLib) {
    error = {Common::ErrorSite(), DelayLoadError::Library, u"", {path}};
  } else if (info->dlp.fImportByName) {
    error = {Common::ErrorSite(),
             DelayLoadError::FunctionByName,
             u"",
             {path, {"function", info->dlp.szProcName}}};
  } else {
    error = {Common::ErrorSite(),
             DelayLoadError::FunctionByOrdinal,
             u"",
             {path, {"function", uint64_t{info->dlp.dwOrdinal}}}};
  }
  throw error.AddWindowsError(info->dwLastError);
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = NotifyHook;
PfnDliHook __pfnDliFailureHook2 = FailureHook;
}
