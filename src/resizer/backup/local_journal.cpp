/*
 * Keeps an append-only log of 32-byte records, a header followed by tables and chunks, and replays
 * it into a hash storage. The next table id doubles as the state: 0 means no session, 1 a header
 * without known tables. The file position is shared between the calls: the constructor leaves it
 * after the header, ExportChunks after the last good record, and Initialize cuts the file there so
 * that Append carries on from that point.
 */
#include "resizer/backup/local_journal.h"

#include <bit>
#include <vector>

#include "common/arithmetic.h"
#include "resizer/backup/archive_access.h"

namespace resizer {
namespace {

struct JournalHeader {
  static constexpr uint32_t kMagic = 0x8764B4C1;

  le32 magic;
  le64 volumeId;
  le64 position;
  std::array<uint8_t, 12> reserved;
};

// Tables are numbered from 1. A record with the next unused id is a table, one with a lower id a
// chunk of that table.
struct TableRecord {
  static constexpr uint32_t kUncompressed = 1;
  static constexpr uint32_t kBlockDedup = 2;

  le32 tableId;
  le32 blockBytes;
  le32 blocksPerChunk;
  le32 flags;
  std::array<uint8_t, 16> reserved;
};

struct ChunkRecord {
  le32 tableId;
  le64 location;
  le32 size;
  BlockDigest key;
};

// Equal sizes let ExportChunks read either kind of record into one buffer and reinterpret it.
static_assert(sizeof(JournalHeader) == 32 && sizeof(TableRecord) == 32 &&
              sizeof(ChunkRecord) == 32);

constexpr uint32_t kFirstTableId = 1;

// Returns the number of bytes read.
uint64_t ReadSome(rio_file& file, ByteSpan record) {
  uint64_t done = 0;
  file.Read(record, done);
  // Reaching the end of the file early is no error here; the caller sees it as a short count.
  ThrowIfFailed(file, ResizerError::ReadError);
  return done;
}

HashTableDescription Describe(const TableRecord& table) {
  return {table.blockBytes, table.blocksPerChunk, (table.flags & TableRecord::kUncompressed) != 0,
          (table.flags & TableRecord::kBlockDedup) != 0};
}

}  // namespace

LocalJournal::LocalJournal(std::unique_ptr<rio_file> file) : file_(std::move(file)) {
  JournalHeader header{};
  if (ReadSome(*file_, AsWritableBytes(header)) == sizeof(header) &&
      header.magic == JournalHeader::kMagic) {
    volumeId_ = header.volumeId;
    position_ = header.position;
    nextTableId_ = kFirstTableId;
  }
}

std::optional<uint64_t> LocalJournal::FindSession(uint64_t volumeId) const {
  if (nextTableId_ == 0 || volumeId != volumeId_) {
    return std::nullopt;
  }
  return position_;
}

void LocalJournal::ExportChunks(HashStorageFactory& factory) {
  // Without a valid length nothing is replayed, and an Initialize for the same session then cuts
  // the file right after its header.
  if (validLength_ < 1) {
    return;
  }
  if (nextTableId_ != kFirstTableId) {
    throw InternalError("impossible to export chunks from local journal");
  }
  std::vector<LockedHashCollection*> tables;
  ChunkRecord record{};
  uint64_t done = 0;
  while ((done = ReadSome(*file_, AsWritableBytes(record))) == sizeof(record)) {
    const uint32_t id = record.tableId;
    if (id == nextTableId_) {
      ++nextTableId_;
      tables.push_back(&factory.CreateHashTable(Describe(std::bit_cast<TableRecord>(record)), id));
    } else if (id >= kFirstTableId && id < nextTableId_ &&
               RangeFits(record.location, record.size, static_cast<uint64_t>(validLength_))) {
      tables[id - kFirstTableId]->AddOrUpdate({record.location, record.size, record.key});
    } else {
      break;
    }
  }
  // Steps back over what was read last but not used: 32 bytes for a rejected record, 10 for a tail
  // of 10, none at a clean end.
  file_->SeekRel(-static_cast<int64_t>(done));
  ThrowIfFailed(*file_, ResizerError::ReadError);
}

void LocalJournal::Initialize(uint64_t volumeId, uint64_t position) {
  if (FindSession(volumeId) == position) {
    file_->Truncate(file_->SeekRel(0));
    ThrowIfFailed(*file_, ResizerError::WriteError);
    return;
  }
  // Tables already have ids in use, and starting afresh would number new ones from 1 again.
  if (nextTableId_ > kFirstTableId) {
    throw InternalError("impossible to reinitialize local journal");
  }
  // The session is dropped before the file is touched, so a failed write leaves the journal
  // uninitialized.
  nextTableId_ = 0;
  file_->Truncate(0);
  file_->Seek(0);
  Append(AsBytes(JournalHeader{JournalHeader::kMagic, volumeId, position, {}}));
  volumeId_ = volumeId;
  position_ = position;
  nextTableId_ = kFirstTableId;
}

uint32_t LocalJournal::CreateHashTable(const HashTableDescription& description) {
  if (nextTableId_ == 0) {
    throw InternalError("local journal is not initialized");
  }
  const uint32_t flags = (description.uncompressed ? TableRecord::kUncompressed : 0) |
                         (description.blockDedup ? TableRecord::kBlockDedup : 0);
  Append(AsBytes(
      TableRecord{nextTableId_, description.blockBytes, description.blocksPerChunk, flags, {}}));
  // The id advances only after the record is written, which keeps the table records numbered
  // without gaps, as ExportChunks expects.
  return nextTableId_++;
}

void LocalJournal::AddChunk(uint32_t tableId, const HashEntry& entry) {
  if (tableId < kFirstTableId || tableId >= nextTableId_) {
    throw InternalError("invalid hash table ID");
  }
  Append(AsBytes(ChunkRecord{tableId, entry.location, entry.size, entry.key}));
}

void LocalJournal::Invalidate() {
  // With both at 0, ExportChunks does nothing and CreateHashTable throws until Initialize writes a
  // new header.
  nextTableId_ = 0;
  validLength_ = 0;
}

void LocalJournal::Truncate(uint64_t length) {
  file_->Truncate(length);
  file_->Flush();
  ThrowIfFailed(*file_, ResizerError::WriteError);
}

void LocalJournal::Append(ConstByteSpan record) {
  file_->Write(record);
  ThrowIfFailed(*file_, ResizerError::WriteError);
}

}  // namespace resizer
