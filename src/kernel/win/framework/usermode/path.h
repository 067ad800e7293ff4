// Paths of the running process. Windows failures are thrown as a Common::Error with their code.
#pragma once

#include <string>

#include "file/windows/handle.h"

namespace Kernel::UserMode {

namespace Directory {
// Whether it was created; false when it existed.
bool Create(const std::u16string& path);
}  // namespace Directory

namespace Path {
// Ends with a backslash.
std::u16string GetTemporaryDirectory();
// Of the program for a null module. Empty when the system cannot tell.
std::u16string GetModulePath(HMODULE module);
}  // namespace Path

// A folder with a new random name in the temporary directory. Ends with a backslash.
std::u16string MakeWorkingDirectoryPath();
std::u16string CreateWorkingDirectory();

}  // namespace Kernel::UserMode
