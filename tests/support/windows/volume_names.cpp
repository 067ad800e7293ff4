#include "support/windows/volume_names.h"

#include <stdexcept>

namespace {

constexpr std::wstring_view kLongPrefix = LR"(\\?\)";

std::wstring GuidNameOf(const std::wstring& root) {
  wchar_t name[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH)) {
    throw std::runtime_error("the drive has no volume name");
  }
  return name;
}

std::wstring DeviceNameOf(const std::wstring& drive) {
  wchar_t device[MAX_PATH] = {};
  if (QueryDosDeviceW(drive.c_str(), device, MAX_PATH) == 0) {
    throw std::runtime_error("the drive has no device");
  }
  return LR"(\\?\GLOBALROOT)" + std::wstring(device) + L"\\";
}

}  // namespace

VolumeNamesThatOpen::VolumeNamesThatOpen(HMODULE module, wchar_t drive, bool guidNameOpens)
    : namesThatOpen_{DeviceNameOf(std::wstring{drive, L':'})},
      driveName_(std::wstring(kLongPrefix) + std::wstring{drive, L':', L'\\'}),
      create_(
          "CreateFileW",
          [this](auto real, LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                 DWORD disposition, DWORD flags, HANDLE model) {
            return real(ByDrive(name).c_str(), access, share, security, disposition, flags, model);
          },
          module),
      attributes_(
          "GetFileAttributesW",
          [this](auto real, LPCWSTR name) { return real(ByDrive(name).c_str()); }, module),
      delete_(
          "DeleteFileW", [this](auto real, LPCWSTR name) { return real(ByDrive(name).c_str()); },
          module) {
  if (guidNameOpens) {
    namesThatOpen_.push_back(GuidNameOf(driveName_.substr(kLongPrefix.size())));
  }
}

std::wstring VolumeNamesThatOpen::ByDrive(LPCWSTR path) const {
  const std::wstring_view name(path);
  for (const std::wstring& volume : namesThatOpen_) {
    if (name.starts_with(volume)) {
      return driveName_ + std::wstring(name.substr(volume.size()));
    }
  }
  return std::wstring(name);
}
