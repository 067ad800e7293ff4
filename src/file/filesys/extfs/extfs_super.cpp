/*
 * Mounts an ext2, ext3 or ext4 volume and gives the rest of the driver access to its superblock,
 * blocks and inodes. Mounting reads the superblock, replays a pending journal, and derives the
 * geometry by which later calls turn block and inode indexes into sectors. Changes to the
 * superblock gather in super_ under superDirty_ and reach its buffer in Flush. The allocators are
 * handed out only if the volume accepts changes.
 */
#include "file/filesys/extfs/extfs_super.h"

#include <algorithm>

#include "common/text.h"
#include "file/filesys/extfs/extfs_dir.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_handler.h"

namespace extfs {

using Type = resizer::FSType;

Ref<FileSystemMountHandler> CreateExtfsDriver(const MountParameters& parameters) {
  return TryCreateDriver<ExtfsDriver>(parameters);
}

// Members are initialised in the order of their declaration, and that order matters: geometry_ is
// computed from super_, and readOnly_ from filter_ and super_. A mount with an allocation filter
// is read-only, whatever the superblock allows.
ExtfsDriver::ExtfsDriver(const MountParameters& parameters)
    : FileSystemDriverPosix(parameters),
      filter_(parameters.filter),
      super_(ReadSuperBlock()),
      geometry_(DeriveGeometry(super_, SectorSize(), SectorCount())),
      readOnly_(!filter_.IsEmpty() || !AllowsChanges(super_)),
      groups_(*this),
      blockAllocator_(*this),
      inodeAllocator_(*this),
      legacyProcessor_(*this),
      extentsProcessor_(*this),
      inodes_(*this) {}

// Flushes while the members it needs still exist. Errors are lost here, so a caller who wants them
// has to call Flush first.
ExtfsDriver::~ExtfsDriver() {
  ClearDirectoryCache();
  (void)CaptureError([&] { Flush(); });
}

// The steps run in the order listed. The framework's flush comes last because WriteSuperBlock only
// writes to a buffer. If several steps fail, the first error is the one thrown.
void ExtfsDriver::Flush() {
  // A failure must not keep the rest from being written.
  const Common::Error failures[] = {
      CaptureError([&] { inodes_.Flush(); }),
      CaptureError([&] { groups_.WriteGroupDescriptors(); }),
      CaptureError([&] { WriteSuperBlock(); }),
      CaptureError([&] { FileSystemDriver::Flush(); }),
  };
  for (const Common::Error& failure : failures) {
    if (failure) {
      throw failure;
    }
  }
}

DriveSpace ExtfsDriver::GetDriveSize() {
  const uint64_t freeBytes = FreeBlocksOf(super_) * BlockSize();
  return {geometry_.blockCount * BlockSize(), freeBytes, freeBytes, SectorSize()};
}

std::u16string ExtfsDriver::GetVolumeLabel() {
  return Utf8ToUtf16(AsText(super_.volumeName));
}

void ExtfsDriver::PrepareToWrite() {
  RefuseIfReadOnly();
  FileSystemDriver::PrepareToWrite();
}

std::unique_ptr<FileSystemDriver::DirectoryObject> ExtfsDriver::OpenDir(uint64_t id) {
  return std::make_unique<ExtfsDirectory>(*this, id);
}

std::string_view ExtfsDriver::FSType() {
  return geometry_.type == Type::Ext4 ? "Ext4" : geometry_.type == Type::Ext3 ? "Ext3" : "Ext2";
}

void ExtfsDriver::BeginChange() {
  if (!changeBegun_) {
    GetSuperBlockBuffer().PrepareToWrite();
    // Set only once PrepareToWrite has succeeded, so after a refusal the next change asks again.
    changeBegun_ = true;
  }
}

void ExtfsDriver::RefuseIfReadOnly() const {
  if (readOnly_) {
    throw MakeError(FileError::ReadOnly);
  }
}

// The superblock need not start or fill a sector. Being 1,024 bytes long at byte 1,024, it takes
// sectors 2 and 3 of 512 bytes, but lies inside sector 0 if sectors have 4,096. Hence the callers'
// offset modulo the sector size.
Buffer ExtfsDriver::GetSuperBlockBuffer() {
  const uint64_t first = kSuperBlockOffset / SectorSize();
  const uint64_t end = DivideRoundingUp(kSuperBlockOffset + sizeof(SuperBlock), SectorSize());
  return GetBuffer(first, end - first);
}

SuperBlock ExtfsDriver::ReadSuperBlock() {
  const auto read = [&] {
    const auto super =
        GetSuperBlockBuffer().View().Read<SuperBlock>(kSuperBlockOffset % SectorSize());
    RequireSound(super.magic == kSuperBlockMagic);
    return super;
  };
  SuperBlock super = read();
  if ((super.incompat & Incompat::kNeedsRecovery) != 0) {
    // The buffered copy predates the replay, and the second read must not get it.
    DiscardBuffer(kSuperBlockOffset / SectorSize());
    VirtualJournalReplay(resizer::FSTypeBit(Type::Ext4) | resizer::FSTypeBit(Type::Ext3));
    super = read();
    if (HasJournalOverlay()) {
      // With the journal applied as an overlay, the volume counts as recovered, in this copy only.
      super.incompat &= ~Incompat::kNeedsRecovery;
    }
  }
  return super;
}

void ExtfsDriver::WriteSuperBlock() {
  if (!superDirty_) {
    return;
  }
  uint64_t freeBlocks = 0;
  uint32_t freeInodes = 0;
  for (uint32_t group = 0; group < geometry_.groupCount; ++group) {
    const GroupDescriptor descriptor = groups_.GetGroupDescriptor(group);
    freeBlocks += descriptor.freeBlocks;
    freeInodes += descriptor.freeInodes;
  }
  // Takes the upper half of the count on volumes without 64-bit block numbers.
  le32 absent;
  Split(freeBlocks, super_.freeBlocksLow, geometry_.is64Bit ? super_.freeBlocksHigh : absent);
  super_.freeInodes = freeInodes;
  GetSuperBlockBuffer().Write(kSuperBlockOffset % SectorSize(), super_);
  superDirty_ = false;
}

// Answers whether the feature is set afterwards, so one that was there already gives true even
// where it could not be added. BeginChange comes first, so that a refusal leaves super_ as it was.
bool ExtfsDriver::AddRoCompatFeature(uint32_t feature) {
  const bool possible =
      feature == RoCompat::kLargeFile ? super_.revision != 0 : geometry_.type == Type::Ext4;
  if (possible && !HasRoCompat(feature)) {
    BeginChange();
    super_.roCompat |= feature;
    MarkSuperBlockDirty();
  }
  return HasRoCompat(feature);
}

uint32_t ExtfsDriver::MaxLinkCount() const {
  return geometry_.type == Type::Ext4 ? 65000 : 32000;
}

uint16_t ExtfsDriver::NewInodeExtraSize() const {
  if (geometry_.inodeSize == sizeof(InodeRecord) || geometry_.type != Type::Ext4) {
    return 0;
  }
  return HasRoCompat(RoCompat::kExtraInodeSize) ? super_.wantedExtraInodeSize.Value()
                                                : sizeof(InodeExtra);
}

void ExtfsDriver::CheckBlocks(uint64_t first, uint64_t count) const {
  RequireSound(RangeFits(first, count, geometry_.blockCount));
}

bool ExtfsDriver::IsSectorAligned(ConstByteSpan bytes) const {
  return reinterpret_cast<uintptr_t>(bytes.data()) % SectorSize() == 0;
}

Buffer ExtfsDriver::GetBlockBuffer(uint64_t block, Fill fill) {
  CheckBlocks(block, 1);
  return GetBuffer(block * geometry_.sectorsPerBlock, geometry_.sectorsPerBlock, fill);
}

Buffer ExtfsDriver::ReplaceBlock(uint64_t block, ConstByteSpan content) {
  // Nothing is read, as the whole block is overwritten: 100 bytes of content in a block of 4,096
  // are followed by 3,996 zeros.
  Buffer buffer = GetBlockBuffer(block, Fill::NoRead);
  buffer.PrepareToWrite();
  buffer.MutableView().WriteBytes(0, content);
  FillBytes(buffer.Data().subspan(content.size()), 0);
  buffer.MarkDirty();
  return buffer;
}

void ExtfsDriver::ReadBlocksNoCache(ByteSpan destination, uint64_t first) {
  CheckBlocks(first, destination.size() / BlockSize());
  ReadNoCache(destination, first * geometry_.sectorsPerBlock, geometry_.sectorsPerBlock, 0);
}

void ExtfsDriver::WriteBlocksNoCache(ConstByteSpan source, uint64_t first) {
  BeginChange();
  if (!IsSectorAligned(source)) {
    throw MakeError(FileError::Write);
  }
  CheckBlocks(first, source.size() / BlockSize());
  WriteNoCache(source, first * geometry_.sectorsPerBlock);
}

void ExtfsDriver::WriteBlocks(ConstByteSpan source, uint64_t first) {
  if (IsSectorAligned(source)) {
    WriteBlocksNoCache(source, first);
    return;
  }
  for (; !source.empty(); source = source.subspan(BlockSize())) {
    ReplaceBlock(first++, source.first(BlockSize()));
  }
}

void ExtfsDriver::ZeroBlocks(uint64_t first, uint64_t count) {
  CheckBlocks(first, count);
  // Writes at most 128 KiB at a time: 70 blocks of 4 KiB go out as 32, 32 and 6. The buffer is
  // aligned because WriteBlocksNoCache refuses any other.
  const uint64_t blocksPerWrite = std::min(count, 128 * kKiB / BlockSize());
  const AlignedBuffer zeros(blocksPerWrite * BlockSize(), SectorSize());
  for (uint64_t done = 0; done < count; done += blocksPerWrite) {
    const uint64_t blocks = std::min(blocksPerWrite, count - done);
    WriteBlocksNoCache(zeros.Span().first(blocks * BlockSize()), first + done);
  }
}

// Indexes count from zero. With 8,192 inodes per group and 16 of 256 bytes per block, index 8,210
// is entry 18 of group 1: block 1 of its table, offset 2 * 256 = 512. Taking the offset from the
// whole index relies on inodesPerGroup being a multiple of inodesPerBlock.
ExtfsDriver::InodeData ExtfsDriver::GetInodeData(uint32_t index) {
  RequireSound(index < geometry_.inodeCount && !IsInodeExcluded(index));
  const uint64_t table = groups_.GetGroupDescriptor(index / geometry_.inodesPerGroup).inodeTable;
  const uint32_t block = index % geometry_.inodesPerGroup / geometry_.inodesPerBlock;
  CheckBlocks(table, block + 1);
  const Buffer buffer = GetBlockBuffer(table + block);
  const uint32_t offset = index % geometry_.inodesPerBlock * geometry_.inodeSize;
  // The view points into the buffer, so the two are returned together.
  return {buffer, buffer.MutableView().Sub(offset, geometry_.inodeSize)};
}

InodeLocationProcessor& ExtfsDriver::GetLocationProcessor(uint32_t inodeFlags) {
  if ((inodeFlags & InodeFlag::kExtents) == 0) {
    return legacyProcessor_;
  }
  // An inode that claims extents on a volume without that feature is corrupt.
  RequireSound(HasIncompat(Incompat::kExtents));
  return extentsProcessor_;
}

ExtfsBlockAllocator& ExtfsDriver::GetBlockAllocator() {
  RefuseIfReadOnly();
  return blockAllocator_;
}

ExtfsInodeAllocator& ExtfsDriver::GetInodeAllocator() {
  RefuseIfReadOnly();
  return inodeAllocator_;
}

}  // namespace extfs
