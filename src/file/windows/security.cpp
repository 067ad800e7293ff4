#include "file/windows/security.h"

#include <cstdio>

#include "common/windows_error.h"
#include "file/nt/security_list.h"
#include "file/windows/api_error.h"

namespace {

// False with the last error set.
bool ReadDescriptor(const std::u16string& path, SECURITY_INFORMATION parts, size_t firstSize,
                    Bytes& descriptor) {
  descriptor.assign(firstSize, 0);
  DWORD needed = 0;
  while (!GetFileSecurityW(AsWide(path), parts, descriptor.data(), descriptor.size(), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
      return false;
    }
    descriptor.assign(needed, 0);
  }
  descriptor.resize(
      std::min<size_t>(descriptor.size(), GetSecurityDescriptorLength(descriptor.data())));
  return true;
}

std::string FormatAuthority(const SID_IDENTIFIER_AUTHORITY& authority) {
  uint64_t value = 0;
  for (const BYTE byte : authority.Value) {
    value = value << 8 | byte;
  }
  if (value <= UINT32_MAX) {
    return std::to_string(value);
  }
  char text[sizeof("0x") + 2 * sizeof(value)];
  std::snprintf(text, sizeof(text), "0x%012llx", value);
  return text;
}

}  // namespace

Common::Error EnablePrivilege(const char* name) {
  constexpr DWORD kAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
  UniqueHandle token;
  if (!OpenThreadToken(GetCurrentThread(), kAccess, FALSE, token.Put())) {
    if (GetLastError() != ERROR_NO_TOKEN && GetLastError() != ERROR_CANT_OPEN_ANONYMOUS) {
      return MakeWin32Error("OpenThreadToken", FileError::AccessDenied);
    }
    if (!OpenProcessToken(GetCurrentProcess(), kAccess, token.Put())) {
      return MakeWin32Error("OpenProcessToken", FileError::AccessDenied);
    }
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid)) {
    return MakeWin32Error("LookupPrivilegeValue", FileError::AccessDenied);
  }
  if (!AdjustTokenPrivileges(token.Get(), FALSE, &privileges, 0, nullptr, nullptr) ||
      GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    return MakeWin32Error("AdjustTokenPrivileges", FileError::AccessDenied);
  }
  return {};
}

bool SidToText(std::u16string& text, PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string narrow = "S-1-" + FormatAuthority(*GetSidIdentifierAuthority(sid));
  for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) {
    narrow += '-' + std::to_string(*GetSidSubAuthority(sid, i));
  }
  text.assign(narrow.begin(), narrow.end());
  return true;
}

std::u16string ReadOwnerSid(const std::u16string& path) {
  Bytes descriptor;
  if (!ReadDescriptor(path, OWNER_SECURITY_INFORMATION, 1024, descriptor)) {
    throw MakeApiError("GetFileSecurityW", path, FileError::AccessDenied);
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) {
    throw MakeApiError("GetSecurityDescriptorOwner", path, FileError::AccessDenied);
  }
  std::u16string text;
  if (!SidToText(text, owner)) {
    throw MakeError(FileError::AccessDenied);
  }
  return text;
}

SecurityDescriptorList SecurityDescriptorList::ReadFromFile(const std::u16string& path) {
  SecurityDescriptorList list;
  for (Part& part : list.parts) {
    if (!ReadDescriptor(path, static_cast<DWORD>(part.kind), 256, part.descriptor)) {
      part.descriptor.clear();
    }
  }
  return list;
}

Common::Error SecurityDescriptorList::ApplyToFile(const std::u16string& path) const {
  Common::Error error;
  for (const Part& part : parts) {
    if (!part.descriptor.empty() &&
        !SetFileSecurityW(AsWide(path), static_cast<DWORD>(part.kind),
                          const_cast<uint8_t*>(part.descriptor.data())) &&
        part.kind == Kind::Dacl) {
      error = MakeApiError("SetFileSecurityW", path, FileError::Write);
    }
  }
  return error;
}
