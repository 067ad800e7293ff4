// The ways into the directories of the running system. Each answers null when memory is short.
#pragma once

#include <memory>

#include "file/dir.h"

// The process's current directory as it was at the first call; the computer level if that path is
// too long to be read.
std::unique_ptr<rio_dir> CreateCurrentDir();

// The computer level, at which every name is a drive or an absolute path.
std::unique_ptr<rio_dir> CreateRootDir();

// The desktop, which is the root of the Shell's namespace. Null also without a Shell.
std::unique_ptr<i_dir> CreateShellRootDir();
