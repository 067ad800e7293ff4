// Finds the driver for a volume. This library is the only one that knows every driver.
#pragma once

#include <array>

#include "file/filesys/mount_handler.h"

// Tries the drivers in a fixed order and answers the first that accepts the volume. Null when none
// does, or when the first sector is not given and cannot be read.
Ref<FileSystemMountHandler> ProbeFileSystem(const MountParameters& parameters, bool writableOnly);

Ref<FileSystemMountHandler> ProbeAnyFileSystem(const MountParameters& parameters);

// Leaves out the drivers that can only read.
Ref<FileSystemMountHandler> ProbeWritableFileSystem(const MountParameters& parameters);

// ProbeAnyFileSystem, then ProbeWritableFileSystem.
extern const std::array<MountHandler, 2> MountHandlers;
