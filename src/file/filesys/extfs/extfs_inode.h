#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "file/filesys/extfs/extfs_location.h"
#include "file/filesys/objects.h"

namespace extfs {

struct DeviceNumbers {
  uint32_t majorNumber = 0;
  uint32_t minorNumber = 0;
};

struct NewInode {
  // 0755 for a directory, 0777 for a symbolic link, 0644 otherwise.
  static constexpr uint16_t kDefaultPermissions = 0xF000;

  EntryKind kind = EntryKind::File;
  uint16_t permissions = kDefaultPermissions;
  DeviceNumbers device = {};
};

enum class InodeTime { Access, StatusChange, Modification, Creation };

// The copy of a stored inode that all its users share through ExtfsInodeCache. Every change first
// throws FileError::ReadOnly where the volume cannot take it, and reaches a buffer at WriteBack.
class ExtfsInode final : public ReferenceCount, public LRUList<ExtfsInode> {
 public:
  // The link count of a directory that has more subdirectories than the field can count.
  static constexpr uint32_t kManyLinks = 65535;

  // Loads an inode. One without links is FileError::Open.
  ExtfsInode(ExtfsDriver& driver, uint32_t index);
  // Makes an inode without links or times.
  ExtfsInode(ExtfsDriver& driver, uint32_t index, const NewInode& wanted, uint32_t parentFlags);

  void WriteBack();

  // ---- Attributes ----

  uint32_t Index() const { return index_; }
  uint32_t Number() const { return index_ + 1; }
  EntryKind Kind() const { return ConvertFileMode(Record().mode); }
  bool IsRegularFile() const { return HasType(kRegularFileMode); }
  bool IsDirectory() const { return HasType(kDirectoryMode); }
  bool IsSymbolicLink() const { return HasType(kSymbolicLinkMode); }
  uint16_t Mode() const { return Record().mode; }
  uint32_t Flags() const { return Record().flags; }
  uint32_t OwnerId() const { return Join(Record().ownerLow, Record().ownerHigh); }
  uint32_t GroupId() const { return Join(Record().groupLow, Record().groupHigh); }
  // Zeros unless this is a device.
  DeviceNumbers Device() const;
  // 0 for a creation time that the inode has no room for.
  uint64_t GetTime(InodeTime which) const;

  // 0 for none.
  uint64_t AttributeBlock() const;
  // The bytes of the inode that may hold extended attributes.
  ConstByteSpan AttributeArea() const;

  void SetOwner(uint32_t ownerId, uint32_t groupId);
  void SetPermissions(uint32_t bits);
  void ClearFlags(uint32_t mask);
  void SetTimes(const EntryTimes& times);
  // Sets the modification and access times to now.
  void MarkModified() { Stamp(InodeTime::Modification); }

  // ---- Links ----

  bool HasLinks() const { return Record().linkCount != 0; }
  uint32_t GetLinkCount() const;
  // A directory's first link counts twice, for its ".". Too many are FileError::Create.
  void IncLinkCount();
  void DecLinkCount();
  // Takes a name away; the last one deletes the inode. A directory with subdirectories is
  // FileError::Remove.
  void Remove();
  // Frees the inode and all that it holds.
  void Delete();

  // ---- Content ----

  uint64_t Size() const;
  // Throws what SetSize would, and FileError::Seek for more than the inode can map.
  void CheckSize(uint64_t size) const;
  void SetSize(uint64_t size);
  // Growing allocates nothing; the new bytes read as zeros.
  void Truncate(uint64_t size);

  // The blocks of the data, the tree and the extended attributes.
  uint64_t GetBlockCount() const;
  uint64_t StartSector();

  // A block beyond what the inode can map is FileError::Seek.
  BlockRun Lookup(uint64_t logical);
  // The buffer of a block that must have data.
  Buffer ReadBlock(uint64_t logical);
  // Maps blocks while they turn out consecutive, and leaves their content as it is. The first block
  // that does not fit the run stays mapped too. A full disk gives fewer blocks, or none.
  BlockRun Allocate(uint64_t first, uint64_t count, bool unwritten = false);
  // Maps one block, fills it with `content` and zeros, and answers its dirty buffer. Throws
  // FileError::DiskFull.
  Buffer WriteBlock(uint64_t logical, ConstByteSpan content = {});

  // Empty unless this is a symbolic link.
  const std::string& GetSymbolicLinkTarget();
  // A target of a whole block or more is FileError::Create.
  void SetSymbolicLinkTarget(std::string_view target);

 private:
  void Destroy() noexcept override;

  const InodeRecord& Record() const { return ByteView(raw_).At<InodeRecord>(); }
  InodeRecord& Change();
  // For the processor's reading operations.
  MapArea& Map() { return MutableByteView(raw_).At<InodeRecord>().map; }
  bool HasType(uint16_t type) const { return (Mode() & kModeTypeBits) == type; }
  bool IsDevice() const { return HasType(kCharacterDeviceMode) || HasType(kBlockDeviceMode); }
  uint64_t FixedFieldsEnd() const;
  void ChooseProcessor();
  void SetDevice(DeviceNumbers device);

  void SetTime(InodeTime which, uint64_t ms);
  // Sets that time and the access time to now.
  void Stamp(InodeTime which);
  bool HasUncountedLinks() const;

  void SetBlockCount(uint64_t count);
  bool HasDataBlocks() const;
  void FreeFrom(uint64_t logical);
  void ZeroUpTo(uint64_t size);
  void ReleaseAttributeBlock();
  void StoreTargetInInode(std::string_view target);
  void StoreTargetInBlock(std::string_view target);

  ExtfsDriver& driver_;
  const uint32_t index_;
  Bytes raw_;
  bool dirty_ = false;
  const InodeLocationProcessor* processor_ = nullptr;
  InodeIndirectsCache indirects_{driver_, 0};
  std::string linkTarget_;  // Empty until read.
};

}  // namespace extfs
