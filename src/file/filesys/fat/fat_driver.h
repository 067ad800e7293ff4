#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file/filesys/fat/fat_geometry.h"
#include "file/filesys/filesys.h"
#include "formats/fat/boot_sector.h"

Ref<FileSystemMountHandler> CreateFATDriver(const MountParameters& parameters);

// The driver's own signals for a name that is not there and a volume without a free cluster. They
// carry the code alone, without a message.
Common::Error FATNameNotFound(const Common::ErrorSite& site = {});
Common::Error FATDiskFull(const Common::ErrorSite& site = {});

// The clusters from `start` up to, not including, `end`.
struct ClusterRun {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t next = 0;  // Where the chain, or the search for free clusters, goes on.

  uint32_t Length() const { return end - start; }
};

// Reads and writes FAT12, FAT16 and FAT32. A directory's id is its first cluster; bit x - 2 of the
// allocation filter shows the entries that start at cluster x.
class FATDriver final : public FileSystemDriverWindows {
 public:
  class FATHandler;
  class FATDirectory;
  class FATFile;
  class FATIterator;

  explicit FATDriver(const MountParameters& parameters);
  ~FATDriver() override;

  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override;
  int CompareNames(const file_identifier& first, const file_identifier& second) override;
  void NormalizeName(std::u16string& name) override;
  void IOCTL(ControlRequest& request) override;
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override { return geometry_.IsFat32() ? "FAT32" : "FAT16"; }
  uint64_t RootDirectoryId() override { return 0; }

  const FATGeometry& Geometry() const { return geometry_; }
  const AllocationFilter& Filter() const { return filter_; }
  FATHandler& Handler() { return *handler_; }
  FATDirectory& Directory(uint64_t id);
  Buffer GetCluster(uint32_t cluster, Fill fill = Fill::Read);

  // The number of clusters in a chain. One that loops is FileError::Corrupted.
  uint32_t ChainLength(uint32_t firstCluster);

  // The cluster that AllocateCluster would give; nothing on a full volume.
  std::optional<uint32_t> NextFreeCluster();

  // Next fit. The cluster is marked as the end of a chain. Throws FileError::DiskFull.
  uint32_t AllocateCluster();

  // The first of `count` consecutive clusters that form a chain. Throws FileError::DiskFull.
  uint32_t AllocateRun(uint32_t count);

  void FreeClusterChain(uint32_t firstCluster);

  // FreeClusterChain on the way out of a failed operation, whose error is the one to report.
  void AbandonClusterChain(uint32_t firstCluster) noexcept;

 private:
  void WriteDirtyBuffers() override;
  Common::Error WriteMirrors(const BufferHeader& window);

  fat::ShortName BootSectorLabel();
  void GrowFreeRun(uint32_t count);
  uint32_t GetAvailableClusters();
  void ReadFreeCountFromFsInfo();
  void WriteFreeCountToFsInfo();

  FATGeometry geometry_;
  const AllocationFilter filter_;
  std::unique_ptr<FATHandler> handler_;
  ClusterRun freeRun_{fat::kFirstCluster, fat::kFirstCluster, fat::kFirstCluster};

  // Until the count is valid it holds the change since mounting, modulo 2^32, so that the stored
  // count need not be read before the first allocation.
  uint32_t freeCount_ = 0;
  uint32_t storedFreeCount_ = 0;
  bool freeCountValid_ = false;
  bool allocationChanged_ = false;
};
