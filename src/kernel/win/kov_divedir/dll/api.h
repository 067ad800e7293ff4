#pragma once

#include "file/windows/handle.h"

namespace Kernel::KovDivedir::Dll {

// This DLL, as the loader named it to the entry point.
HMODULE LibraryModule();

}  // namespace Kernel::KovDivedir::Dll
