/*
 * Transfers data of an open regular file by walking runs of blocks that the inode looks up or
 * allocates. Read and Write share one cycle: fetch a run when the last is used up, let PieceLength
 * cut a piece, move it, raise `done`, and let Advance consume the run. Because `done` rises piece
 * by piece, it holds the progress even if a later piece fails. Writes set `modified_`, which Flush
 * turns into a single update of the inode's times. The driver's table of open files leads Open
 * back to a live object.
 */
#include "file/filesys/extfs/extfs_file.h"

#include <algorithm>

#include "file/filesys/extfs/extfs_backup.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {

Ref<ExtfsFile> ExtfsFile::Open(ExtfsDriver& driver, ExtfsInode& inode) {
  const auto open = driver.OpenFiles().find(inode.Index());
  return Ref<ExtfsFile>(open != driver.OpenFiles().end() ? open->second
                                                         : new ExtfsFile(driver, inode));
}

ExtfsFile::ExtfsFile(ExtfsDriver& driver, ExtfsInode& inode)
    : driver_(driver), inode_(inode), blockSize_(driver.BlockSize()) {
  // The type is checked before the object enters the table, so a refused inode leaves no entry
  // behind.
  RequireSound(inode.IsRegularFile());
  driver_.OpenFiles().emplace(inode.Index(), this);
}

ExtfsFile::~ExtfsFile() {
  // Without this, Open would find a pointer to a destroyed object.
  driver_.OpenFiles().erase(inode_->Index());
}

// A transfer moves in pieces: a part of one block, or whole blocks of one run.
uint64_t ExtfsFile::PieceLength(uint64_t offset, uint64_t remaining, const BlockRun& run) const {
  // With blocks of 4096 bytes, 10000 bytes at offset 5000 move as 3192 up to the block boundary,
  // then 4096 as a whole block, then the last 2712.
  if (offset % blockSize_ != 0 || remaining < blockSize_) {
    return std::min(blockSize_ - offset % blockSize_, remaining);
  }
  return std::min(remaining / blockSize_, run.count) * blockSize_;
}

void ExtfsFile::Advance(BlockRun& run, uint64_t pieceLength) const {
  // A part of a block uses up the whole block: it either reaches the block's end or finishes the
  // transfer.
  const uint64_t blocks = DivideRoundingUp(pieceLength, blockSize_);
  run.count -= blocks;
  if (run.HasData()) {
    run.physical += blocks;
  }
}

void ExtfsFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  // An offset at or beyond the end gives a total of 0 rather than a wrapped difference.
  const uint64_t total = std::min<uint64_t>(destination.size(), Size() - std::min(offset, Size()));
  for (BlockRun run; done < total;) {
    const uint64_t position = offset + done;
    if (run.count == 0) {
      run = inode_->Lookup(position / blockSize_);
    }
    const ByteSpan piece = destination.subspan(done, PieceLength(position, total - done, run));
    if (!run.HasData()) {
      FillBytes(piece, 0);
    } else if (piece.size() < blockSize_) {
      const Buffer block = driver_.GetBlockBuffer(run.physical);
      CopyBytes(piece, block.Data().subspan(position % blockSize_, piece.size()));
    } else {
      driver_.ReadBlocksNoCache(piece, run.physical);
    }
    done += piece.size();
    Advance(run, piece.size());
  }
}

void ExtfsFile::Write(ConstByteSpan source, uint64_t offset, uint64_t& done) {
  if (source.empty()) {
    return;
  }
  driver_.BeginChange();
  // Capped so that the sum cannot wrap and CheckSize sees a huge end instead of a small one.
  const uint64_t end = offset + std::min<uint64_t>(source.size(), UINT64_MAX - offset);
  inode_->CheckSize(end);
  if (offset > Size()) {
    inode_->Truncate(offset);
  }

  // Only these two can be written in part. Once allocated, a block no longer tells its past.
  const bool firstHeldData = HoldsData(offset / blockSize_);
  const bool lastHeldData = HoldsData((end - 1) / blockSize_);
  for (BlockRun run; done < source.size();) {
    const uint64_t position = offset + done;
    const uint64_t logical = position / blockSize_;
    if (run.count == 0) {
      run = inode_->Lookup(logical);
    }
    if (!run.HasData()) {
      run = inode_->Allocate(logical, DivideRoundingUp(end, blockSize_) - logical);
      // An empty run means that nothing more could be allocated; `done` tells the caller how much
      // was written.
      if (run.count == 0) {
        return;
      }
    }
    const ConstByteSpan piece = source.subspan(done, PieceLength(position, end - position, run));
    if (piece.size() < blockSize_) {
      // A partial piece is either the first of the transfer or its last. If both fall in one
      // block, there is one piece and `done` is still 0.
      WritePartOfBlock(piece, position, run.physical, done == 0 ? firstHeldData : lastHeldData);
    } else {
      driver_.WriteBlocks(piece, run.physical);
    }
    // The size grows only after the bytes are in place, so a failed piece is not counted in the
    // file. It also keeps Size() at or above the next position, which WritePartOfBlock needs for
    // its subtraction.
    if (position + piece.size() > Size()) {
      inode_->SetSize(position + piece.size());
    }
    modified_ = true;
    done += piece.size();
    Advance(run, piece.size());
  }
}

bool ExtfsFile::HoldsData(uint64_t logical) {
  // An allocated block that lies wholly beyond the file's end does not count as holding data.
  return logical * blockSize_ < Size() && inode_->Lookup(logical).HasData();
}

void ExtfsFile::WritePartOfBlock(ConstByteSpan piece, uint64_t offset, uint64_t physical,
                                 bool heldData) {
  const Buffer block = heldData ? driver_.GetBlockBuffer(physical) : driver_.ReplaceBlock(physical);
  const uint64_t withinFile = std::min(Size() - AlignDown(offset, blockSize_), blockSize_);
  block.PrepareToWrite();
  // Bytes beyond the current end are cleared before the size grows over them. With 4096-byte
  // blocks, a file of 5000 bytes and a write at 5000, bytes 904 onward are zeroed and the piece is
  // copied to 904.
  FillBytes(block.Data().subspan(withinFile), 0);
  CopyBytes(block.Data().subspan(offset % blockSize_), piece);
  block.MarkDirty();
}

void ExtfsFile::SetTime(const EntryTimes& times) {
  Flush();  // Or the close would stamp an earlier write over these times.
  inode_->SetTimes(times);
}

void ExtfsFile::Flush() {
  // The flag is cleared as it is read, so a second Flush without a new write leaves the times
  // alone.
  if (std::exchange(modified_, false)) {
    inode_->MarkModified();
  }
  inode_->WriteBack();
}

PhysLocation ExtfsFile::GetPhysLocation(uint64_t offset) {
  if (offset > INT64_MAX || offset >= Size() || offset % driver_.SectorSize() != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  BlockRun run = inode_->Lookup(offset / blockSize_);
  // A hole between extents is reported a block at a time.
  if (run.physical == kNoBlock && (inode_->Flags() & InodeFlag::kExtents) != 0) {
    run.count = 1;
  }
  const uint64_t sectorsPerBlock = driver_.GetGeometry().sectorsPerBlock;
  const uint64_t skipped = offset % blockSize_ / driver_.SectorSize();
  // Offset 5120 with 4096-byte blocks and 512-byte sectors skips 2 sectors: the result starts 2
  // sectors into the block, and the run is 2 sectors shorter. UINT64_MAX marks a hole.
  return {run.HasData() ? run.physical * sectorsPerBlock + skipped : UINT64_MAX,
          run.count * sectorsPerBlock - skipped};
}

AllocationMap ExtfsFile::GetAllocationMap(uint64_t offset, uint64_t length) {
  if (offset >= Size()) {
    throw MakeError(FileError::Seek);
  }
  const uint64_t end = offset + std::min(length, Size() - offset);
  AllocationMap map;
  while (offset < end) {
    const BlockRun run = inode_->Lookup(offset / blockSize_);
    // The run counts from the start of the block, not from `offset`: at 5000, two blocks of 4096
    // bytes end at 12288. Holes get no entry, so they show as gaps in the map.
    const uint64_t runEnd = std::min(AlignDown(offset, blockSize_) + run.count * blockSize_, end);
    if (run.HasData()) {
      map.push_back({offset, runEnd - offset});
    }
    offset = runEnd;
  }
  return map;
}

std::unique_ptr<FileSystemDriver::BackupObject> ExtfsFile::Backup(uint32_t flags) {
  return CreateBackupObject(driver_, *inode_, flags);
}

}  // namespace extfs
