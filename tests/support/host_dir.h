// A real folder behind the directory interfaces, for the native builds.
#pragma once

#include <memory>
#include <string>

#include "file/dir.h"

// Names are UTF-8 on the disk and both slashes separate. Unbuffered files use direct I/O, with a
// sector size of 4096, where the file system has it. Byte-range locks hold between handles but stop
// no transfer; sharing is not enforced. Entries are looked up by name, not listed.
std::unique_ptr<rio_dir> OpenHostDir(const std::string& path);
