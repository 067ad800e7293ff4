/*
 * Reaches the Linux machine from a Windows program under Wine, through Z: paths and a function
 * that Wine adds to ntdll.
 */
#include <windows.h>

#include "common/wide_windows.h"
#include "support/host.h"
#include "support/host_platform.h"

int SpawnHostProgram(const std::vector<const char*>& arguments) {
  // Wine's way to start a Linux program and wait for it.
  using Spawn = LONG(WINAPI*)(const char* const* arguments, int wait);
  // Looked up at run time because Windows itself does not have it; without it the answer is -1.
  const auto spawn = reinterpret_cast<Spawn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  return spawn != nullptr ? spawn(arguments.data(), TRUE) : -1;
}

std::FILE* OpenHostFile(const std::string& path, bool write) {
  return _wfopen(AsWide(WindowsPath(path)), write ? L"wb" : L"rb");
}

bool MakeHostFolder(const std::string& path) {
  return CreateDirectoryW(AsWide(WindowsPath(path)), nullptr);
}
