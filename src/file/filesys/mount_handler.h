// Mounting a volume with a given factory. "file/filesys/probe/probe.h" has the factories that try
// every driver.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "file/filesys/filesys.h"

// Answers a driver for the volume, or null when the volume is not its file system.
using DriverFactory = Ref<FileSystemMountHandler> (*)(const MountParameters& parameters);

// The body of a driver's factory: an error in the constructor is a refusal of the volume.
template <class Driver>
Ref<FileSystemMountHandler> TryCreateDriver(const MountParameters& parameters) {
  try {
    return MakeRef<Driver>(parameters);
  } catch (const Common::Error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct MountHandler {
  DriverFactory factory = nullptr;
  uint32_t fileSystemMask = 0;  // Bit n: the factory can mount the file-system type with code n.
};

// The root view of the file system that lies on the given sectors, or null when the handler
// accepts none. The volume must outlive the view and everything opened through it.
std::unique_ptr<rio_dir> MountFileSystem(const MountHandler& handler, Fdisk::SimpleDisk& volume,
                                         uint64_t startSector, uint64_t sectorCount);
