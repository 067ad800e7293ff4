// Privileges and security identifiers.
#pragma once

#include <string>

#include "common/file_error.h"
#include "file/windows/handle.h"

// Enables a privilege for good in the thread's token, or in the process's if the thread has none.
Common::Error EnablePrivilege(const char* name);

inline Common::Error EnableBackupPrivilege() {
  return EnablePrivilege("SeBackupPrivilege");
}
inline Common::Error EnableRestorePrivilege() {
  return EnablePrivilege("SeRestorePrivilege");
}
inline Common::Error EnableSecurityPrivilege() {
  return EnablePrivilege("SeSecurityPrivilege");
}

// The form "S-1-5-32-544". False, with the last error set, for a null or invalid identifier.
bool SidToText(std::u16string& text, PSID sid);

// The owner of a file in that form. Throws Common::Error.
std::u16string ReadOwnerSid(const std::u16string& path);
