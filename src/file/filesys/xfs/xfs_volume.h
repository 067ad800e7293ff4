// The driver object and the services that the rest of the XFS driver stands on. Every stored
// integer is big-endian, except the CRC-32C fields of version 5 metadata.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "common/endian.h"
#include "file/filesys/objects.h"

namespace xfs {

inline uint16_t Be16(ByteView view, uint64_t offset) {
  return view.Read<be16>(offset);
}
inline uint32_t Be32(ByteView view, uint64_t offset) {
  return view.Read<be32>(offset);
}
inline uint64_t Be64(ByteView view, uint64_t offset) {
  return view.Read<be64>(offset);
}

// Damage to the volume.
inline void Check(bool condition, const Common::ErrorSite& site = {}) {
  if (!condition) [[unlikely]] {
    ThrowCorrupted(site);
  }
}

using Uuid = std::array<uint8_t, 16>;

struct SuperBlock;

class XFSDriver final : public FileSystemDriverPosix {
 public:
  explicit XFSDriver(const MountParameters& parameters);
  ~XFSDriver() override;

  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override { return label_; }
  bool CanBackup() override { return true; }
  // Open files by inode number. A file enters and leaves on its own.
  std::map<uint64_t, FileObject*>& OpenFiles() { return openFiles_; }
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override { return "XFS"; }
  uint64_t RootDirectoryId() override { return rootInode_; }

  uint32_t BlockSize() const { return blockSize_; }
  uint32_t InodeSize() const { return inodeSize_; }
  uint32_t InodesPerBlockLog() const { return inodesPerBlockLog_; }
  uint32_t DirectoryBlocks() const { return directoryBlocks_; }
  bool HasFileType() const { return hasFileType_; }
  bool IsVersion5() const { return version5_; }
  const Uuid& MetadataUuid() const { return metadataUuid_; }

  // An AG-relative run of blocks, checked against its group and the volume. Block 0 is refused.
  uint64_t LinearBlock(uint64_t block, uint64_t count = 1) const;
  uint64_t BlockToSector(uint64_t block, uint64_t count = 1) const {
    return LinearBlock(block, count) * sectorsPerBlock_;
  }
  // The 512-byte address that version 5 blocks record of themselves.
  uint64_t DiskAddress(uint64_t block) const { return LinearBlock(block) << blockShift_; }

  Buffer ReadBlock(uint64_t block);
  // Whole blocks past the cache; `destination` holds a multiple of the block size.
  void ReadBlocks(ByteSpan destination, uint64_t block);

  // The header checks of a version 5 block that a block of this inode owns.
  void CheckBlockHeader(ByteView block, uint64_t volumeBlock, uint64_t uuidOffset,
                        uint64_t ownerOffset, uint64_t addressOffset, uint64_t owner,
                        const Common::ErrorSite& site = {}) const;
  // The checks of a version 5 block at `volumeBlock` that holds `bytes` bytes from `offset` of a
  // long symbolic link or attribute value of the inode `owner`.
  void CheckRemoteBlock(ByteView block, uint32_t magic, uint64_t volumeBlock, uint64_t offset,
                        uint64_t bytes, uint64_t owner) const;

 private:
  void TakeGeometry(const SuperBlock& super);

  uint32_t sectorsPerBlock_ = 0;
  uint64_t rootInode_ = 0;
  uint32_t agCount_ = 0;
  uint32_t agBlocks_ = 0;
  uint64_t dataBlocks_ = 0;
  uint64_t freeBlocks_ = 0;
  uint32_t blockShift_ = 0;
  uint32_t agBlocksLog_ = 0;
  uint32_t inodesPerBlockLog_ = 0;
  uint32_t inodeSize_ = 0;
  uint32_t directoryBlocks_ = 0;
  uint32_t blockSize_ = 0;
  bool hasFileType_ = false;
  bool version5_ = false;
  Uuid metadataUuid_ = {};
  std::u16string label_;
  std::map<uint64_t, FileObject*> openFiles_;
};

// CRC-32C over the bytes with the little-endian field at `offset` taken as zero.
bool VerifyChecksum(ConstByteSpan bytes, uint64_t offset);

}  // namespace xfs
