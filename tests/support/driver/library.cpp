/*
 * Loads the DLL and gives it surroundings of its own: a temporary folder behind two environment
 * variables and a volatile registry key named after the process. SetRegistryValue writes below
 * that key and then maps HKEY_LOCAL_MACHINE to it for the whole process, until the destructor has
 * unloaded the DLL and lifts the mapping.
 */
#include "support/driver/library.h"

#include <stdexcept>

Library::Library(const std::u16string& file) : module_(LoadLibraryW(AsWide(file))) {
  if (module_ == nullptr) {
    throw std::runtime_error("cannot load the DLL: " + std::to_string(GetLastError()));
  }
  for (const wchar_t* variable : {L"ALLUSERSPROFILE", L"TMP"}) {
    SetEnvironmentVariableW(variable, AsWide(WindowsPath(Folder())));
  }
  const std::wstring key = L"Software\\KovTest" + std::to_wstring(GetCurrentProcessId());
  RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                  nullptr, &machineKey_, nullptr);
  // An earlier process with the same number may have left values behind. The key itself stays open
  // and usable.
  RegDeleteTreeW(machineKey_, nullptr);
}

Library::~Library() {
  Unload();
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(machineKey_);
}

void Library::Unload() {
  if (module_ != nullptr) {
    // Clearing module_ makes a second call harmless, such as the destructor's after an explicit
    // Unload.
    FreeLibrary(std::exchange(module_, nullptr));
  }
}

void Library::SetRegistryValue(const wchar_t* key, const wchar_t* name, DWORD type,
                               ConstByteSpan data) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(machineKey_, key, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &opened, nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(opened, name, 0, type, data.data(), data.size()) != ERROR_SUCCESS ||
      RegCloseKey(opened) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, machineKey_) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set a registry value");
  }
}

std::string Library::Log() const {
  // Without nullglob an unmatched pattern would reach iconv as a file name; with it, no logs give
  // an empty string.
  return RunChecked("shopt -s nullglob; for log in " + Quote(Folder()) +
                    "/Quorvix/KovDivedirLogs/KovDivedir-*.log; do"
                    " iconv -f utf-16 -t utf-8 \"$log\" || exit; done");
}

std::set<uintptr_t> OpenHandles() {
  // Wine's GetProcessHandleCount always answers 0. Handles are small multiples of four.
  std::set<uintptr_t> handles;
  for (uintptr_t value = 4; value < 4096; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0) {
      handles.insert(value);
    }
  }
  return handles;
}

int CountHandles() {
  return static_cast<int>(OpenHandles().size());
}
