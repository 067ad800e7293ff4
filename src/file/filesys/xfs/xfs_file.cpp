/*
 * Serves reads of regular files by asking the extent locator for one mapped piece at a time and
 * zero-filling what lies between pieces. The same locator tells where an offset lies on the volume
 * and which ranges are allocated. One File exists per inode: Open() looks in the driver's
 * OpenFiles(), the constructor enters the object there and the destructor takes it out. Calls that
 * would change the file throw ReadOnly.
 */
#include "file/filesys/xfs/xfs_file.h"

#include <algorithm>

#include "file/filesys/xfs/xfs_backup.h"

namespace xfs {

// Bits without a pair in the table are dropped: 0x0018 becomes 0x30, and 0x0001 alone becomes 0.
uint32_t ExtFlagsOf(uint16_t flags) {
  static constexpr std::pair<uint16_t, uint32_t> kMap[] = {
      {0x0008, 0x10}, {0x0010, 0x20}, {0x0020, 0x08}, {0x0040, 0x80}, {0x0080, 0x40}};
  uint32_t result = 0;
  for (const auto& [own, ext] : kMap) {
    if ((flags & own) != 0) {
      result |= ext;
    }
  }
  return result;
}

Ref<File> File::Open(XFSDriver& driver, const Ref<Inode>& inode) {
  const auto open = driver.OpenFiles().find(inode->Number());
  if (open != driver.OpenFiles().end()) {
    return Ref<File>(static_cast<File*>(open->second));
  }
  return Ref<File>(new File(driver, inode));
}

File::File(XFSDriver& driver, const Ref<Inode>& inode)
    : driver_(driver), inode_(inode), locator_(CreateExtentLocator(driver, inode)) {
  // Comes after the locator is made: if that throws, no destructor runs, and an entry made earlier
  // would stay behind.
  driver_.OpenFiles().emplace(inode_->Number(), this);
}

File::~File() {
  // The map holds plain pointers, so an entry left here would make the next Open() return a dead
  // object.
  driver_.OpenFiles().erase(inode_->Number());
}

// `done` grows with each finished chunk, so after an exception it still tells how much was
// delivered. At or past the end of the file it stays as it was, and nothing is thrown.
void File::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  const uint64_t size = Size();
  if (offset >= size || destination.empty()) {
    return;
  }
  // The extents of realtime files address another device.
  if ((inode_->Flags() & kRealtimeFlag) != 0) {
    throw MakeError(FileError::NotSupported);
  }
  const uint64_t blockSize = driver_.BlockSize();
  uint64_t remaining = std::min<uint64_t>(size - offset, destination.size());
  ByteSpan out = destination.first(remaining);
  while (remaining > 0) {
    Piece piece;
    // One past the block of the last wanted byte. With blocks of 4096, offset 5000 and 4000 bytes
    // remaining, 8999 / 4096 + 1 is 3, so blocks 1 and 2 are searched.
    const uint64_t last = (offset + remaining - 1) / blockSize + 1;
    if (!locator_->Find(offset / blockSize, last, piece)) {
      FillBytes(out.first(remaining), 0);
      done += remaining;
      return;
    }
    if (piece.fileBlock * blockSize > offset) {
      // The piece starts before `last`, so the gap is always shorter than `remaining`.
      const uint64_t gap = piece.fileBlock * blockSize - offset;
      FillBytes(out.first(gap), 0);
      done += gap;
      offset += gap;
      remaining -= gap;
      out = out.subspan(gap);
    }
    // Within one written piece, 8192 bytes at offset 5000 with blocks of 4096 come as 3192 bytes
    // of block 1, the whole of block 2 and 904 bytes of block 3.
    for (uint64_t i = 0; i < piece.count && remaining > 0;) {
      const uint64_t within = offset % blockSize;
      // Whole blocks go past the cache, parts of blocks through it.
      const uint64_t whole = within == 0 ? std::min(piece.count - i, remaining / blockSize) : 0;
      const uint64_t bytes =
          whole != 0 ? whole * blockSize : std::min(blockSize - within, remaining);
      if (piece.unwritten) {
        FillBytes(out.first(bytes), 0);
      } else if (whole != 0) {
        driver_.ReadBlocks(out.first(bytes), piece.startBlock + i);
      } else {
        const FileSystemDriver::Buffer block = driver_.ReadBlock(piece.startBlock + i);
        CopyBytes(out.first(bytes), block.Data().subspan(within, bytes));
      }
      i += std::max<uint64_t>(whole, 1);
      done += bytes;
      offset += bytes;
      remaining -= bytes;
      out = out.subspan(bytes);
    }
  }
}

PhysLocation File::GetPhysLocation(uint64_t offset) {
  const uint64_t sectorSize = driver_.SectorSize();
  if (offset >= Size() || offset % sectorSize != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  const uint64_t blockSize = driver_.BlockSize();
  const uint64_t perBlock = blockSize / sectorSize;
  const uint64_t blocks = DivideRoundingUp(Size(), blockSize);
  const uint64_t block = offset / blockSize;
  // With 8 sectors of 512 bytes per block, offset 5120 is sector 2 of block 1; a piece of 3 blocks
  // from there leaves 8 * 3 - 2 = 22 sectors.
  const uint64_t sector = (offset / sectorSize) % perBlock;
  Piece piece;
  if (!locator_->Find(block, blocks, piece)) {
    return {.firstSector = UINT64_MAX, .sectorCount = perBlock * (blocks - block) - sector};
  }
  if (piece.fileBlock > block) {
    return {.firstSector = UINT64_MAX,
            .sectorCount = perBlock * (piece.fileBlock - block) - sector};
  }
  return {.firstSector = driver_.BlockToSector(piece.startBlock, piece.count) + sector,
          .sectorCount = perBlock * piece.count - sector};
}

AllocationMap File::GetAllocationMap(uint64_t offset, uint64_t length) {
  const uint64_t blockSize = driver_.BlockSize();
  // The inner min keeps the sum from wrapping when `length` is as large as UINT64_MAX.
  const uint64_t end = std::min(offset + std::min(length, UINT64_MAX - offset), Size());
  AllocationMap map;
  if (offset >= end) {
    return map;
  }
  const uint64_t lastBlock = DivideRoundingUp(end, blockSize);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  Piece piece;
  for (uint64_t block = offset / blockSize;
       block < lastBlock && locator_->Find(block, lastBlock, piece);
       block = piece.fileBlock + piece.count) {
    // Pieces that touch in the file are joined even if they lie apart on the volume.
    if (!ranges.empty() && ranges.back().second == piece.fileBlock) {
      ranges.back().second += piece.count;
    } else {
      ranges.emplace_back(piece.fileBlock, piece.fileBlock + piece.count);
    }
  }
  map.reserve(ranges.size());
  for (const auto& [first, after] : ranges) {
    // Pieces are whole blocks, so the outer ranges are cut back to the bytes asked for: offset
    // 5000 and length 4000 over mapped blocks 1 and 2 give {5000, 4000}.
    const uint64_t from = std::max(first * blockSize, offset);
    const uint64_t to = std::min(after * blockSize, end);
    if (to > from) {
      map.push_back({from, to - from});
    }
  }
  return map;
}

void File::IOCTL(ControlRequest& request) {
  if (auto* flags = request.As<InodeFlagsRequest>()) {
    flags->flags = ExtFlagsOf(inode_->Flags());
  } else {
    FileObject::IOCTL(request);
  }
}

std::unique_ptr<FileSystemDriver::BackupObject> File::Backup(uint32_t flags) {
  return CreateBackupper(driver_, inode_, (flags & BackupFlag::kNoData) == 0);
}

void File::Write(ConstByteSpan, uint64_t, uint64_t&) {
  throw MakeError(FileError::ReadOnly);
}

void File::Truncate(uint64_t) {
  throw MakeError(FileError::ReadOnly);
}

void File::SetTime(const EntryTimes&) {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace xfs
