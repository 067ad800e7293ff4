/*
 * Asks the handler's factory for a driver and opens its root; the captured error is dropped, so a
 * refusal and a failure both give null.
 */
#include "file/filesys/mount_handler.h"

#include "file/filesys/capture_error.h"

std::unique_ptr<rio_dir> MountFileSystem(const MountHandler& handler, Fdisk::SimpleDisk& volume,
                                         uint64_t startSector, uint64_t sectorCount) {
  std::unique_ptr<rio_dir> root;
  (void)CaptureError([&] {
    if (const Ref<FileSystemMountHandler> driver =
            handler.factory({&volume, startSector, sectorCount})) {
      root = driver->OpenRoot();
    }
  });
  return root;
}
