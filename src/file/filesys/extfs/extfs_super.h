#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/extfs/extfs_alloc.h"
#include "file/filesys/extfs/extfs_groups.h"
#include "file/filesys/extfs/extfs_inode_cache.h"
#include "file/filesys/extfs/extfs_location.h"
#include "file/filesys/objects.h"

namespace extfs {

class ExtfsFile;

// A mounted volume: its superblock, and the services that the rest of the driver stands on. A
// block or an inode index beyond the volume is FileError::Corrupted everywhere.
class ExtfsDriver final : public FileSystemDriverPosix {
 public:
  // Directory ids are inode indexes, except for this one.
  static constexpr uint64_t kRootId = 0;

  explicit ExtfsDriver(const MountParameters& parameters);
  ~ExtfsDriver() override;

  void Flush() override;
  // The free space is that of the last Flush.
  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override;
  bool CanBackup() override { return true; }
  void PrepareToWrite() override;
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override;
  uint64_t RootDirectoryId() override { return kRootInodeNumber; }

  // Precedes every change: throws FileError::ReadOnly unless both driver and disk accept writes.
  void BeginChange();

  // ---- The superblock ----

  const SuperBlock& Super() const { return super_; }
  const Geometry& GetGeometry() const { return geometry_; }
  uint32_t BlockSize() const { return geometry_.blockSize; }
  bool HasIncompat(uint32_t feature) const { return (super_.incompat & feature) != 0; }
  bool HasRoCompat(uint32_t feature) const { return (super_.roCompat & feature) != 0; }
  // For kLargeFile and kManySubdirectories. False when this kind of volume cannot have it.
  bool AddRoCompatFeature(uint32_t feature);
  void MarkSuperBlockDirty() { superDirty_ = true; }
  uint32_t MaxLinkCount() const;
  uint16_t NewInodeExtraSize() const;

  // ---- Blocks. Spans hold whole blocks, except for ReplaceBlock. ----

  Buffer GetBlockBuffer(uint64_t block, Fill fill = Fill::Read);
  // The dirty buffer of a block that now holds `content` and then zeros.
  Buffer ReplaceBlock(uint64_t block, ConstByteSpan content = {});
  void ReadBlocksNoCache(ByteSpan destination, uint64_t first);
  // A source that is not aligned to the sector size is FileError::Write.
  void WriteBlocksNoCache(ConstByteSpan source, uint64_t first);
  // Goes through the cache when it has to.
  void WriteBlocks(ConstByteSpan source, uint64_t first);
  void ZeroBlocks(uint64_t first, uint64_t count);

  // ---- Inodes ----

  struct InodeData {
    Buffer buffer;
    MutableByteView bytes;
  };
  InodeData GetInodeData(uint32_t index);
  bool IsInodeExcluded(uint32_t index) const { return !filter_.IsEmpty() && !filter_.Test(index); }
  InodeLocationProcessor& GetLocationProcessor(uint32_t inodeFlags);

  GroupTable& Groups() { return groups_; }
  ExtfsInodeCache& Inodes() { return inodes_; }
  // By inode index. A file enters and leaves on its own.
  std::map<uint32_t, ExtfsFile*>& OpenFiles() { return openFiles_; }
  ExtfsBlockAllocator& GetBlockAllocator();
  ExtfsInodeAllocator& GetInodeAllocator();

 private:
  Buffer GetSuperBlockBuffer();
  SuperBlock ReadSuperBlock();
  void WriteSuperBlock();
  void RefuseIfReadOnly() const;
  void CheckBlocks(uint64_t first, uint64_t count) const;
  bool IsSectorAligned(ConstByteSpan bytes) const;

  const AllocationFilter filter_;
  SuperBlock super_;
  const Geometry geometry_;
  const bool readOnly_;
  bool changeBegun_ = false;
  bool superDirty_ = false;
  GroupTable groups_;
  ExtfsBlockAllocator blockAllocator_;
  ExtfsInodeAllocator inodeAllocator_;
  LegacyLocationProcessor legacyProcessor_;
  ExtentsLocationProcessor extentsProcessor_;
  ExtfsInodeCache inodes_;
  std::map<uint32_t, ExtfsFile*> openFiles_;
};

}  // namespace extfs
