#include "file/filesys/probe/probe.h"

#include "fdisk/ver2/simple_disk.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/hfsplus/driver.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/refs/refs_driver.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "resizer/generic/fs_type.h"

namespace {

using resizer::FSType;

enum class Access { ReadWrite, ReadOnly };

struct ProbedDriver {
  DriverFactory factory;
  Access access;
};

// The order is FAT, NTFS, ReFS, ext, XFS, HFS+.
constexpr ProbedDriver kDrivers[] = {
    {CreateFATDriver, Access::ReadWrite},       {ntfs::CreateNTFSDriver, Access::ReadWrite},
    {refs::CreateReFSDriver, Access::ReadOnly}, {extfs::CreateExtfsDriver, Access::ReadWrite},
    {xfs::CreateXFSDriver, Access::ReadOnly},   {hfsplus::CreateHFSPlusDriver, Access::ReadWrite},
};

template <class... Types>
constexpr uint32_t MaskOf(Types... types) {
  return (resizer::FSTypeBit(types) | ...);
}

constexpr uint32_t kWritableTypes =
    MaskOf(FSType::None, FSType::Ext4, FSType::Ext3, FSType::Ext2, FSType::HFSPlus, FSType::HFSX,
           FSType::NTFS, FSType::FAT16, FSType::FAT32);
constexpr uint32_t kReadOnlyTypes = MaskOf(FSType::XFS, FSType::ReFS, FSType::ReFSVersion1);

}  // namespace

constinit const std::array<MountHandler, 2> MountHandlers = {{
    {ProbeAnyFileSystem, kWritableTypes | kReadOnlyTypes},
    {ProbeWritableFileSystem, kWritableTypes},
}};

Ref<FileSystemMountHandler> ProbeFileSystem(const MountParameters& parameters, bool writableOnly) {
  MountParameters probed = parameters;
  AlignedBuffer sector;
  if (probed.firstSector.empty()) {
    sector = AlignedBuffer(probed.volume->GetBlockSize(), probed.volume->GetBlockSize());
    if (probed.volume->ReadSectors(probed.startSector, sector.Span())) {
      return nullptr;
    }
    probed.firstSector = sector.Span();
  }

  // The drivers that can only read know no filter either.
  const bool needsWritable = writableOnly || !probed.filter.IsEmpty();
  for (const ProbedDriver& candidate : kDrivers) {
    if (needsWritable && candidate.access == Access::ReadOnly) {
      continue;
    }
    if (Ref<FileSystemMountHandler> driver = candidate.factory(probed)) {
      return driver;
    }
  }
  return nullptr;
}

Ref<FileSystemMountHandler> ProbeAnyFileSystem(const MountParameters& parameters) {
  return ProbeFileSystem(parameters, /*writableOnly=*/false);
}

Ref<FileSystemMountHandler> ProbeWritableFileSystem(const MountParameters& parameters) {
  return ProbeFileSystem(parameters, /*writableOnly=*/true);
}
