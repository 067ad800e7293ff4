/*
 * Checks a volume's journal and brings its transactions into effect. The constructor only reads:
 * it validates the info block and header, walks the ring of transactions and fills the remap table
 * of VolumeIo, which pairs target sectors with their newer copies in the journal. Replay later
 * copies those sectors to their targets and marks the journal empty. Initialize serves the other
 * case, a journal that has yet to get its header. Both store the header through WriteHeader, which
 * renews its checksum.
 */
#include "file/filesys/hfsplus/journal.h"

#include <algorithm>
#include <vector>

#include "common/byte_view.h"
#include "common/file_error.h"

namespace hfsplus {
namespace {

constexpr uint64_t kMinJournalSize = 8 * kMiB;
constexpr uint64_t kMaxJournalSize = 512 * kMiB;
constexpr uint32_t kMinBlockListSize = 4 * kKiB;
constexpr uint32_t kMaxBlockListSize = 128 * kKiB;
constexpr uint32_t kMaxCheckedBlockSize = 32 * kKiB;
constexpr uint64_t kReplayStep = 64 * kKiB;

// The sum wraps at 32 bits. For the bytes 1 and 2 it becomes 1, then 0x100 ^ 3 = 0x103, and the
// result is 0xFFFFFEFC.
uint32_t JournalChecksum(ConstByteSpan bytes) {
  uint32_t sum = 0;
  for (const uint8_t byte : bytes) {
    sum = (sum << 8) ^ (sum + byte);
  }
  return ~sum;
}

template <class Header>
uint32_t HeaderChecksum(Header header) {
  // The checksum is defined over the header with this field zero. The parameter is a copy, so the
  // caller's value stays for comparison.
  header.checksum = 0;
  return JournalChecksum(AsBytes(header));
}

// What is left of the journal's ring of transactions. A copy moves on its own.
class HFSPlusJournalCircularBuffer {
 public:
  // An end before the start means that the contents wrap. With a header of 512 bytes, a size of
  // 10240, start 8192 and end 1536, 3072 bytes remain: 2048 up to the end of the ring and 1024
  // from its beginning. Equal values mean an empty ring.
  HFSPlusJournalCircularBuffer(VolumeIo& io, uint64_t journalOffset, const JournalHeader& header)
      : io_(io),
        begin_(journalOffset + header.headerSize),
        end_(journalOffset + header.size),
        position_(journalOffset + header.start),
        remaining_(header.end - header.start + (header.end < header.start ? end_ - begin_ : 0)) {}

  uint64_t Remaining() const { return remaining_; }

  // Passes over whole sectors and returns where they lie: in two areas when they wrap.
  std::vector<VolumeIo::Area> Take(uint64_t size) {
    if (size > remaining_ || size % io_.SectorSize() != 0 || position_ % io_.SectorSize() != 0) {
      throw MakeError(FileError::Corrupted);
    }
    remaining_ -= size;
    std::vector<VolumeIo::Area> areas;
    while (size > 0) {
      const uint64_t part = std::min(size, end_ - position_);
      if (part % io_.SectorSize() != 0) {
        throw MakeError(FileError::Corrupted);
      }
      areas.push_back({position_, part});
      // The position never rests on the end of the ring, so the next part is never empty and the
      // loop always advances.
      position_ = position_ + part == end_ ? begin_ : position_ + part;
      size -= part;
    }
    return areas;
  }

  Bytes Read(uint64_t size) {
    Bytes bytes;
    // Joins the areas in order, so a list that wraps round the ring can be parsed as one piece.
    for (const VolumeIo::Area area : Take(size)) {
      bytes.resize(bytes.size() + area.size);
      io_.Read(area.offset, ByteSpan(bytes).last(area.size));
    }
    return bytes;
  }

 private:
  VolumeIo& io_;
  uint64_t begin_;
  uint64_t end_;
  uint64_t position_;
  uint64_t remaining_;
};

struct HFSPlusTransaction {
  BlockListHeader header;
  std::vector<JournalBlockEntry> blocks;
};

HFSPlusTransaction ReadBlockList(HFSPlusJournalCircularBuffer& ring, uint32_t size) {
  const Bytes list = ring.Read(size);
  HFSPlusTransaction transaction{ByteView(list).Read<BlockListHeader>(), {}};
  if (transaction.header.checksum != HeaderChecksum(transaction.header)) {
    throw MakeError(FileError::Corrupted);
  }
  const ByteView entries = ByteView(list).From(offsetof(BlockListHeader, firstEntry));
  // Slot 0 describes no block but is counted: an entry count of 3 gives two blocks.
  for (size_t i = 1; i < transaction.header.entryCount; ++i) {
    transaction.blocks.push_back(entries.Read<JournalBlockEntry>(i * sizeof(JournalBlockEntry)));
  }
  return transaction;
}

// Takes the ring by value, because the caller has to take the same blocks again afterwards. False
// means that a block's contents do not match, while sizes that contradict each other throw.
bool BlocksMatchChecksums(HFSPlusJournalCircularBuffer ring, const HFSPlusTransaction& transaction,
                          uint32_t blockListSize) {
  uint64_t bytesUsed = blockListSize;
  for (const JournalBlockEntry& block : transaction.blocks) {
    bytesUsed += block.size;
    if (block.targetSector == kJournalNoTarget) {
      ring.Take(block.size);
    } else if (block.size > kMaxCheckedBlockSize) {
      throw MakeError(FileError::Corrupted);
    } else if (JournalChecksum(ring.Read(block.size)) != block.checksum) {
      return false;
    }
  }
  // The total includes the block list and the blocks without a target: a list of 16384 bytes with
  // blocks of 4096 and 8192 must state 28672.
  if (bytesUsed != transaction.header.bytesUsed) {
    throw MakeError(FileError::Corrupted);
  }
  return true;
}

// A block that landed in the journal itself would spoil those replayed after it.
void CheckTarget(const VolumeIo& io, const JournalInfoBlock& info, const JournalBlockEntry& block) {
  // This product may wrap for a damaged sector number, but it is used only after the range check
  // has passed. Two ranges overlap when each starts before the other ends, so a block that ends
  // just where the journal starts is allowed.
  const uint64_t offset = block.targetSector * io.SectorSize();
  if (!RangeFits(block.targetSector, block.size / io.SectorSize(), io.SectorCount()) ||
      (offset < info.offset + info.size && offset + block.size > info.offset)) {
    throw MakeError(FileError::Corrupted);
  }
}

HFSPlusReplayItemsMap ReplayVirtually(VolumeIo& io, const JournalInfoBlock& info,
                                      const JournalHeader& header) {
  HFSPlusReplayItemsMap table;
  HFSPlusJournalCircularBuffer ring(io, info.offset, header);
  while (ring.Remaining() > 0) {
    const HFSPlusTransaction transaction = ReadBlockList(ring, header.blockListSize);
    if ((transaction.header.flags & kBlockListHasChecksums) != 0 &&
        !BlocksMatchChecksums(ring, transaction, header.blockListSize)) {
      // Later transactions may build on this one, so the walk ends here and keeps those before it.
      break;
    }
    for (const JournalBlockEntry& block : transaction.blocks) {
      // Blocks without a target are taken too; otherwise the ring would not stand at the next
      // block or list.
      const std::vector<VolumeIo::Area> areas = ring.Take(block.size);
      if (block.targetSector == kJournalNoTarget) {
        continue;
      }
      CheckTarget(io, info, block);
      uint64_t target = block.targetSector;
      // A block that wraps gives two items with consecutive targets: areas of 4 and 12 sectors for
      // target 1000 go to 1000 and 1004.
      for (const VolumeIo::Area area : areas) {
        const uint64_t count = area.size / io.SectorSize();
        table.Insert({target, area.offset / io.SectorSize(), count});
        target += count;
      }
    }
  }
  return table;
}

}  // namespace

HFSPlusJournal::HFSPlusJournal(VolumeIo& io, const VolumeHeader& volume)
    : io_(io),
      infoOffset_(io.BlocksToBytes(volume.journalInfoBlock)),
      info_(io.Read<JournalInfoBlock>(infoOffset_)) {
  CheckInfoBlock(volume);
  // A journal that still awaits its header has nothing to check or replay.
  if ((info_.flags & kJournalNeedsInit) == 0) {
    header_ = io.Read<JournalHeader>(info_.offset);
    CheckHeader();
    // Set after the whole walk, so an exception on the way leaves the table as it was.
    io.RemapTable() = ReplayVirtually(io, info_, header_);
  }
}

void HFSPlusJournal::CheckInfoBlock(const VolumeHeader& volume) const {
  if (infoOffset_ == 0 || (info_.flags & kJournalOnOtherDevice) != 0) {
    throw MakeError(FileError::NotSupported);
  }
  const uint64_t volumeSize = io_.BlocksToBytes(volume.totalBlocks);
  // The size limits are tested before 1 is added to the size. That extra byte means that the
  // journal must end before the volume does, not level with it.
  if ((info_.flags & kJournalInFileSystem) == 0 || info_.offset < io_.BlockSize() ||
      info_.size < kMinJournalSize || info_.size > kMaxJournalSize ||
      !RangeFits(info_.offset, info_.size + 1, volumeSize)) {
    throw MakeError(FileError::Corrupted);
  }
  // The ring is read and remapped in whole sectors, which an unaligned journal would not allow.
  if (info_.offset % io_.SectorSize() != 0) {
    throw MakeError(FileError::NotSupported);
  }
}

void HFSPlusJournal::CheckHeader() const {
  // An offset equal to the journal's size is refused, as a position there is expressed as the
  // beginning of the ring.
  const auto inRing = [this](uint64_t offset) {
    return offset >= header_.headerSize && offset < header_.size;
  };
  if (header_.magic != kJournalMagic || header_.endian != kJournalEndian ||
      header_.size != info_.size || header_.blockListSize < kMinBlockListSize ||
      header_.blockListSize > kMaxBlockListSize || header_.headerSize != io_.SectorSize() ||
      !inRing(header_.start) || !inRing(header_.end) ||
      header_.checksum != HeaderChecksum(header_)) {
    throw MakeError(FileError::Corrupted);
  }
}

void HFSPlusJournal::Initialize() {
  if ((info_.flags & kJournalNeedsInit) == 0) {
    return;
  }
  JournalHeader header{};
  header.magic = kJournalMagic;
  header.endian = kJournalEndian;
  // Equal start and end make the journal empty, with its first transaction to come right behind
  // the header's sector.
  header.start = io_.SectorSize();
  header.end = io_.SectorSize();
  header.size = info_.size.Value();
  header.blockListSize = kMaxBlockListSize;
  header.headerSize = io_.SectorSize();
  WriteHeader(header, io_.SectorSize());

  // WriteHeader has already written the header back. If the work stops before the flag is cleared,
  // the info block still asks for initialization and it can be repeated.
  info_.flags &= ~kJournalNeedsInit;
  io_.Write(infoOffset_, AsBytes(info_));
  io_.WriteBack();
}

void HFSPlusJournal::Replay() {
  if (header_.start == header_.end) {
    return;
  }
  Bytes piece;
  for (const auto& [target, item] : io_.RemapTable().Items()) {
    const uint64_t size = item.count * io_.SectorSize();
    // Copies in pieces to bound the memory: 150 KiB go as 64, 64 and 22. CheckTarget keeps targets
    // out of the journal, so no write here spoils a source still to be read.
    for (uint64_t done = 0; done < size; done += piece.size()) {
      piece.resize(std::min(kReplayStep, size - done));
      io_.Read(item.source * io_.SectorSize() + done, piece);
      io_.Write(target * io_.SectorSize() + done, piece);
    }
  }
  // The header goes last: until it lands, the journal is the only sure copy of these blocks.
  io_.WriteBack();
  // The blocks now lie at their targets, so reads no longer need to be led to the journal.
  io_.RemapTable() = {};
  JournalHeader emptied = header_;
  // Moving the start up to the end also drops a transaction at which the walk stopped because of
  // its checksums.
  emptied.start = emptied.end;
  WriteHeader(emptied, sizeof(JournalHeader));
}

void HFSPlusJournal::WriteHeader(JournalHeader header, uint32_t paddedSize) {
  // Computed last, after the caller has set the other fields. The copy in memory changes only when
  // the header has been written.
  header.checksum = HeaderChecksum(header);
  Bytes stored(paddedSize);
  MutableByteView(stored).Write(0, header);
  io_.Write(info_.offset, stored);
  io_.WriteBack();
  header_ = header;
}

}  // namespace hfsplus
