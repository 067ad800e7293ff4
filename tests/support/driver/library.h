#pragma once

#include <set>
#include <string>

#include "file/windows/handle.h"
#include "kov_divedir.h"
#include "support/host.h"

// The shipped DLL, loaded as a host loads it. Its logs, temporary files and registry settings are
// private to this object.
class Library {
 public:
  // `file` as LoadLibraryW takes it.
  explicit Library(const std::u16string& file = u"kov_divedir.dll");
  ~Library();

  HMODULE Module() const { return module_; }
  void Unload();

  // A value below HKEY_LOCAL_MACHINE, as the DLL sees it.
  void SetRegistryValue(const wchar_t* key, const wchar_t* name, DWORD type, ConstByteSpan data);
  // The Linux path of the folder that is %ALLUSERSPROFILE% and %TMP%.
  const std::string& Folder() const { return folder_.Path(); }
  // All trace logs in UTF-8, decoded by iconv; the byte-order marks are gone.
  std::string Log() const;

 private:
  template <class Function>
  Function Export(const char* name) const {
    return FindExport<Function>(module_, name);
  }

  TempDir folder_;
  HKEY machineKey_ = nullptr;
  HMODULE module_;

 public:
#define KOV_EXPORT(name) const decltype(&::name) name = Export<decltype(&::name)>(#name)
  KOV_EXPORT(vbDismountWithSave);
  KOV_EXPORT(vbDone);
  KOV_EXPORT(vbGetBusInfo);
  KOV_EXPORT(vbGetDeviceInfo);
  KOV_EXPORT(vbGetLogicalDrives);
  KOV_EXPORT(vbInit);
  KOV_EXPORT(vbInitWithCallbacks);
  KOV_EXPORT(vbMountKov);
  KOV_EXPORT(vbPrepareForUpdate);
  KOV_EXPORT(vbUnPlug);
#undef KOV_EXPORT
};

// The kernel handles that this process holds, and how many.
std::set<uintptr_t> OpenHandles();
int CountHandles();
