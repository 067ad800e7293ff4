// An inode's size, blocks and link target.

#include <algorithm>

#include "common/scope_exit.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {
namespace {

constexpr uint32_t kCountUnit = 512;
// The count field has 48 bits, 32 in the low part and 16 in the high one.
constexpr uint64_t kMaxCountUnits = (uint64_t{1} << 48) - 1;
constexpr uint64_t kLargeFileSize = 2 * kGiB;

}  // namespace

uint64_t ExtfsInode::Size() const {
  // The upper half is taken as part of the size for regular files only.
  return Join(Record().sizeLow, IsRegularFile() ? Record().sizeHigh : le32(0));
}

void ExtfsInode::CheckSize(uint64_t size) const {
  if (IsDirectory()) {
    // A directory consists of whole blocks, and its size must fit the low field alone.
    RequireSound(size % driver_.BlockSize() == 0 && size <= UINT32_MAX);
  } else if (!IsRegularFile()) {
    RequireSound(IsSymbolicLink() && size <= driver_.BlockSize());
  } else if (size > processor_->GetMaxBlockCount() * driver_.BlockSize()) {
    throw MakeError(FileError::Seek);
  } else if (size >= kLargeFileSize && driver_.Super().revision == 0 &&
             !driver_.HasRoCompat(RoCompat::kLargeFile)) {
    throw MakeError(FileError::NotSupported);
  }
}

void ExtfsInode::SetSize(uint64_t size) {
  CheckSize(size);
  InodeRecord& record = Change();
  record.sizeLow = static_cast<uint32_t>(size);
  if (IsRegularFile()) {
    record.sizeHigh = size >> 32;
    if (size >= kLargeFileSize) {
      driver_.AddRoCompatFeature(RoCompat::kLargeFile);
    }
  }
}

void ExtfsInode::Truncate(uint64_t size) {
  // Comes before the comparison, so that a volume that cannot be changed fails even when the size
  // stays the same.
  driver_.BeginChange();
  if (size == Size()) {
    return;
  }
  // Checked before any block is freed or zeroed, so a refused size leaves the content alone.
  CheckSize(size);
  if (size < Size()) {
    // A block that is partly kept stays: cutting to 5000 bytes with blocks of 4096 frees from
    // block 2 on. The old bytes after 5000 remain in block 1, and ZeroUpTo clears them if the file
    // grows again.
    FreeFrom(DivideRoundingUp(size, driver_.BlockSize()));
  } else {
    ZeroUpTo(size);
  }
  SetSize(size);
  MarkModified();
}

// Takes the blocks that are mapped beyond the end of the file too.
void ExtfsInode::FreeFrom(uint64_t logical) {
  // Also protects a map area that holds no map, such as a short link target or device numbers.
  if (!HasDataBlocks()) {
    return;
  }
  const uint64_t before = GetBlockCount();
  const uint64_t count = processor_->GetMaxBlockCount() - logical;
  SetBlockCount(before - processor_->Free(Change().map, logical, count, indirects_));
}

// What lies past the end of the file may be anything: cut-off data, or blocks never written.
void ExtfsInode::ZeroUpTo(uint64_t size) {
  const uint32_t blockSize = driver_.BlockSize();
  // For an old size of 5000 and blocks of 4096, `used` is 904, and the rest of block 1 is cleared.
  // A last block without data needs nothing.
  if (const uint64_t used = Size() % blockSize; used != 0 && Lookup(Size() / blockSize).HasData()) {
    const Buffer last = ReadBlock(Size() / blockSize);
    last.PrepareToWrite();
    FillBytes(last.Data().subspan(used), 0);
    last.MarkDirty();
  }
  const uint64_t end = DivideRoundingUp(size, blockSize);
  for (uint64_t logical = DivideRoundingUp(Size(), blockSize); logical < end;) {
    const BlockRun run = Lookup(logical);
    if (run.HasData()) {
      // The run may reach beyond the new end, and only the part up to there is cleared.
      driver_.ZeroBlocks(run.physical, std::min(run.count, end - logical));
    }
    logical += run.count;
  }
}

uint64_t ExtfsInode::GetBlockCount() const {
  const bool huge = driver_.HasRoCompat(RoCompat::kHugeFile);
  uint64_t count = Join(Record().blockCountLow, huge ? Record().blockCountHigh : le16(0));
  // The count is in blocks if the flag is set, and otherwise in units of 512 bytes. With blocks of
  // 4096, 24 units make 3 blocks, and 25 are corrupt.
  if ((Flags() & InodeFlag::kCountsBlocks) != 0) {
    RequireSound(huge);
  } else {
    const uint32_t unitsPerBlock = driver_.BlockSize() / kCountUnit;
    RequireSound(count % unitsPerBlock == 0);
    count /= unitsPerBlock;
  }
  RequireSound(count < driver_.GetGeometry().blockCount);
  return count;
}

void ExtfsInode::SetBlockCount(uint64_t count) {
  // An attribute block is part of the count, so 0 is impossible while there is one.
  RequireSound(count < driver_.GetGeometry().blockCount && (count != 0 || AttributeBlock() == 0));
  const bool huge = driver_.HasRoCompat(RoCompat::kHugeFile);
  const uint64_t units = count * (driver_.BlockSize() / kCountUnit);
  // Only the low 32 bits can be stored without the feature, so a larger count is refused rather
  // than cut off.
  if (units > UINT32_MAX && !huge) {
    throw MakeError(FileError::NotSupported);
  }
  InodeRecord& record = Change();
  if (units > kMaxCountUnits) {
    record.flags |= InodeFlag::kCountsBlocks;
    Split(count, record.blockCountLow, record.blockCountHigh);
  } else {
    // Takes the upper half where the feature is missing, which leaves the stored high field
    // untouched.
    le16 absent;
    record.flags &= ~InodeFlag::kCountsBlocks;
    Split(units, record.blockCountLow, huge ? record.blockCountHigh : absent);
  }
}

bool ExtfsInode::HasDataBlocks() const {
  // The attribute block is counted but holds no data, so a count of 1 with such a block means
  // none.
  return GetBlockCount() > (AttributeBlock() != 0 ? 1 : 0);
}

uint64_t ExtfsInode::StartSector() {
  return HasDataBlocks() ? processor_->GetFirstBlock(Map()) * driver_.GetGeometry().sectorsPerBlock
                         : 0;
}

BlockRun ExtfsInode::Lookup(uint64_t logical) {
  if (logical >= processor_->GetMaxBlockCount()) {
    throw MakeError(FileError::Seek);
  }
  return processor_->Lookup(Map(), logical, indirects_);
}

Buffer ExtfsInode::ReadBlock(uint64_t logical) {
  const BlockRun run = Lookup(logical);
  RequireSound(run.HasData());
  return driver_.GetBlockBuffer(run.physical);
}

BlockRun ExtfsInode::Allocate(uint64_t first, uint64_t count, bool unwritten) {
  RequireSound(count != 0);
  MapArea& map = Change().map;
  const uint64_t before = GetBlockCount();
  uint64_t newBlocks = 0;
  BlockRun run{.unwritten = unwritten};
  const Common::Error failure = CaptureError([&] {
    // The count grows only after a block has joined the run. If blocks 100, 101, 102 and 200 come
    // up, the answer is three blocks from 100, while 200 stays mapped to the fourth logical block.
    for (; run.count < count; ++run.count) {
      const uint64_t block =
          processor_->Allocate(map, first + run.count, newBlocks, unwritten, indirects_);
      if (run.count == 0) {
        run.physical = block;
      } else if (block != run.physical + run.count) {
        return;
      }
    }
  });
  // Done before any failure is thrown on, because the blocks obtained so far are already in the
  // map and must be counted.
  if (newBlocks != 0) {
    SetBlockCount(before + newBlocks);
  }
  if (failure && !failure.Is(FileError::DiskFull)) {
    throw failure;
  }
  return run;
}

Buffer ExtfsInode::WriteBlock(uint64_t logical, ConstByteSpan content) {
  const BlockRun run = Allocate(logical, 1);
  if (run.count == 0) {
    throw MakeError(FileError::DiskFull);
  }
  return driver_.ReplaceBlock(run.physical, content);
}

const std::string& ExtfsInode::GetSymbolicLinkTarget() {
  if (IsSymbolicLink() && linkTarget_.empty()) {
    const Buffer block = HasDataBlocks() ? ReadBlock(0) : Buffer();
    const ConstByteSpan room = block ? ConstByteSpan(block.Data()) : ConstByteSpan(Record().map);
    RequireSound(Size() != 0 && Size() <= room.size());
    // At most one byte less than the room is taken, so a size that fills the room exactly yields a
    // target without its last byte.
    linkTarget_ = AsText(room.first(std::min<uint64_t>(Size(), room.size() - 1)));
  }
  return linkTarget_;
}

void ExtfsInode::SetSymbolicLinkTarget(std::string_view target) {
  RequireSound(IsSymbolicLink() && !target.empty());
  if (target.size() >= driver_.BlockSize()) {
    throw MakeError(FileError::Create);
  }
  // Forgotten before anything is stored, so that after a failure the next reader loads what the
  // inode really holds.
  linkTarget_.clear();
  // Strictly smaller, so at least one zero byte follows the target in the map area.
  if (target.size() < sizeof(MapArea)) {
    StoreTargetInInode(target);
  } else {
    StoreTargetInBlock(target);
  }
  SetSize(target.size());
  MarkModified();
}

void ExtfsInode::StoreTargetInInode(std::string_view target) {
  // Needs the old flags, map and processor, so it comes before all three are replaced.
  FreeFrom(0);
  InodeRecord& record = Change();
  record.flags &= ~InodeFlag::kExtents;
  ChooseProcessor();
  record.map = {};
  CopyBytes(record.map, ElementBytes(target));
}

void ExtfsInode::StoreTargetInBlock(std::string_view target) {
  MapArea& map = Change().map;
  // Until the write succeeds, the map may be the only place of the old short target. If the disk
  // is full, for example, it is put back.
  ScopeExit keepOldTarget([&map, old = map] { map = old; });
  if (!HasDataBlocks()) {
    // Without data blocks the map area may hold text, which Allocate would otherwise read as a
    // map.
    processor_->InitializeMap(map);
  }
  WriteBlock(0, ElementBytes(target));
  keepOldTarget.Dismiss();
}

}  // namespace extfs
