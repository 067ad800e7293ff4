#include "resizer/backup/chunk_maps.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/undedup.h"
#include "resizer/generic/partition_codec.h"

namespace resizer {
namespace {

// The table is stored as byte planes; narrow entries lack the last planes.
struct StoredEntry {
  // Twice the distance from the previous chunk's end, plus one for a step backwards.
  le64 offsetCode;
  le32 size;
  le64 position;
};
static_assert(sizeof(StoredEntry) == static_cast<size_t>(EntryWidth::Full));

// A step backwards by nothing, which no writer needs otherwise.
constexpr uint64_t kDeduplicatedOffsetCode = 1;

void Require(bool condition, Common::ErrorSite site = {}) {
  if (!condition) {
    throw CorruptImage(site);
  }
}

bool IsValidChunkSize(uint64_t unitBytes, uint64_t units) {
  return unitBytes != 0 && units != 0 && unitBytes <= kMaxChunkBytes / units;
}

ConstByteSpan HeaderOf(ConstByteSpan blob) {
  Require(!blob.empty() && blob[0] < blob.size());
  return blob.subspan(1, blob[0]);
}

void CheckEntries(ri_file& archive, std::span<const ChunkEntry> entries) {
  const uint64_t archiveSize = GetArchiveSize(archive);
  for (const ChunkEntry& entry : entries) {
    Require(entry.size != 0);
    Require(entry.IsDeduplicated() || RangeFits(entry.offset, entry.size, archiveSize));
  }
}

StoreBuilder BeginHeader(size_t chunkCount, uint32_t compression) {
  StoreBuilder header;
  header.AddNumber(map_record::kChunkCount, chunkCount);
  EncodeCompression(compression, header);
  return header;
}

// Positions are stored as the distance from the block after the previous chunk's first one. Every
// byte of every chunk must have a position that fits in 63 bits.
void DecodePositions(ChunkMapInfo& map, EntryWidth width) {
  const uint64_t lastPosition = INT64_MAX / map.BlockBytes() - map.blocksPerChunk;
  const bool wide = width == EntryWidth::Full;
  uint64_t next = 0;
  for (ChunkEntry& entry : map.entries) {
    Require(RangeFits(next, entry.position, lastPosition));
    entry.position += next;
    next = entry.position + (wide ? 1 : map.blocksPerChunk);
  }
  if (!wide) {
    std::erase_if(map.entries, [](const ChunkEntry& entry) { return entry.size == 0; });
  }
}

}  // namespace

MapBlob::MapBlob(ri_file& archive, Region location)
    : bytes_(ReadRegion(archive, location)), header_(HeaderOf(bytes_)) {}

ConstByteSpan MapBlob::Payload() const {
  return ConstByteSpan(bytes_).subspan(1 + bytes_[0]);
}

std::vector<ChunkEntry> MapBlob::DecodeEntries(EntryWidth width, DedupMode dedupMode) {
  const auto count = header_.GetNumber<uint64_t>(map_record::kChunkCount);
  Bytes table = CreateDecompressor(DecodeCompression(header_))->Process(Payload());
  const auto planes = static_cast<size_t>(width);
  Require(table.size() % planes == 0 && table.size() / planes == count);
  table.resize(count * sizeof(StoredEntry));
  Transpond(table, count, sizeof(StoredEntry));

  std::vector<ChunkEntry> entries(count);
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto stored = ByteView(table).Read<StoredEntry>(i * sizeof(StoredEntry));
    const uint64_t code = stored.offsetCode;
    entries[i] = {kDeduplicatedChunkOffset, stored.size, stored.position};
    if (dedupMode == DedupMode::Chunks && code == kDeduplicatedOffsetCode) {
      continue;
    }
    entries[i].offset = code % 2 == 0 ? end + code / 2 : end - code / 2;
    Require(RangeFits(entries[i].offset, entries[i].size, INT64_MAX));
    end = entries[i].Location().End();
  }
  return entries;
}

Bytes EncodeMapBlob(const StoreBuilder& header, std::span<const ChunkEntry> entries,
                    EntryWidth width, Compressor& compressor) {
  Bytes table(entries.size() * sizeof(StoredEntry));
  uint64_t end = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ChunkEntry& entry = entries[i];
    uint64_t code = 0;
    if (entry.IsDeduplicated()) {
      code = kDeduplicatedOffsetCode;
    } else if (entry.size != 0) {
      code = entry.offset >= end ? (entry.offset - end) * 2 : (end - entry.offset) * 2 + 1;
      end = entry.Location().End();
    }
    MutableByteView(table).Write(i * sizeof(StoredEntry),
                                 StoredEntry{code, entry.size, entry.position});
  }
  Transpond(table, sizeof(StoredEntry), entries.size());
  table.resize(entries.size() * static_cast<size_t>(width));

  Bytes blob = header.Get();
  if (blob.size() > UINT8_MAX) {
    throw InternalError("chunk map header is too long");
  }
  blob.insert(blob.begin(), static_cast<uint8_t>(blob.size()));
  Append(blob, compressor.Process(table));
  return blob;
}

DiskChunkMap DiskChunkMap::Load(ri_file& archive, Region location) {
  if (location.Empty()) {
    throw InternalError("no disk sectors saved");
  }
  MapBlob blob(archive, location);
  StoreReader& header = blob.Header();
  const bool wide = header.GetFlag(map_record::kWideDiskEntries);
  DiskChunkMap map;
  header.GetNumber(map_record::kSectorSize, map.sectorSize);
  header.GetNumber(map_record::kChunkSize, map.sectorsPerChunk);
  header.GetNumber<uint64_t>(map_record::kChunkCount);
  map.compression = DecodeCompression(header);
  header.Done();
  Require(IsValidChunkSize(map.sectorSize, map.sectorsPerChunk));

  map.entries = blob.DecodeEntries(wide ? EntryWidth::Full : EntryWidth::ShortPosition);
  CheckEntries(archive, map.entries);
  uint64_t next = 0;
  for (const ChunkEntry& entry : map.entries) {
    Require(entry.position >= next && entry.position != UINT64_MAX);
    next = entry.position + 1;
  }
  return map;
}

Bytes DiskChunkMap::Encode(Compressor& compressor) const {
  StoreBuilder header = BeginHeader(entries.size(), compression);
  header.AddFlag(map_record::kWideDiskEntries);
  header.AddNumber(map_record::kSectorSize, sectorSize);
  header.AddNumber(map_record::kChunkSize, sectorsPerChunk);
  return EncodeMapBlob(header, entries, EntryWidth::Full, compressor);
}

ExtraFileChunkMap ExtraFileChunkMap::Load(ri_file& archive, Region location) {
  if (location.Empty()) {
    throw InternalError("no extra file saved");
  }
  MapBlob blob(archive, location);
  StoreReader& header = blob.Header();
  ExtraFileChunkMap map;
  header.GetNumber(map_record::kChunkSize, map.chunkSize);
  header.GetNumber<uint64_t>(map_record::kChunkCount);
  map.compression = DecodeCompression(header);
  header.Done();
  Require(IsValidChunkSize(1, map.chunkSize));

  map.entries = blob.DecodeEntries(EntryWidth::NoPosition);
  CheckEntries(archive, map.entries);
  return map;
}

Bytes ExtraFileChunkMap::Encode(Compressor& compressor) const {
  StoreBuilder header = BeginHeader(entries.size(), compression);
  header.AddNumber(map_record::kChunkSize, chunkSize);
  return EncodeMapBlob(header, entries, EntryWidth::NoPosition, compressor);
}

void ChunkGeometry::Validate() const {
  Require(IsValidChunkSize(BlockBytes(), blocksPerChunk));
  Require(dedupMode != DedupMode::Blocks || BlockBytes() % kDedupBlockSize == 0);
}

uint64_t ChunkGeometry::DataBytes(ConstByteSpan chunk) const {
  Require(chunk.size() >= BitmapBytes());
  return CountBits(chunk, 0, blocksPerChunk) * BlockBytes();
}

uint32_t ChunkMapInfo::ChunkBlockCount(size_t index) const {
  if (index + 1 == entries.size()) {
    return blocksPerChunk;
  }
  const uint64_t distance = entries[index + 1].position - entries[index].position;
  return static_cast<uint32_t>(std::min<uint64_t>(distance, blocksPerChunk));
}

size_t ChunkMapInfo::FindChunk(uint64_t block) const {
  const size_t after =
      std::ranges::upper_bound(entries, block, {}, &ChunkEntry::position) - entries.begin();
  return after != 0 && block < ChunkEnd(after - 1) ? after - 1 : after;
}

SequentialChunkMap SequentialChunkMap::Load(ri_file& archive, Region location) {
  MapBlob blob(archive, location);
  StoreReader& header = blob.Header();
  if (header.GetFlag(map_record::kIsTree)) {
    throw IsRandomAccessStream();
  }
  SequentialChunkMap map;
  header.GetNumber(map_record::kSectorSize, map.sectorSize);
  header.GetNumber(map_record::kSectorsPerBlock, map.sectorsPerBlock);
  const bool wide = header.GetNumber(map_record::kWideChunkSize, map.blocksPerChunk) ||
                    header.GetNumber(map_record::kOldWideChunkSize, map.blocksPerChunk);
  if (!wide) {
    header.GetNumber(map_record::kChunkSize, map.blocksPerChunk);
  }
  header.GetNumber(map_record::kFirstSectorOffset, map.firstSectorOffset);
  header.GetNumber<uint64_t>(map_record::kChunkCount);
  header.Find(map_record::kIgnored);
  map.compression = DecodeCompression(header);
  map.dedupMode = header.GetFlag(map_record::kBlockDedup)   ? DedupMode::Blocks
                  : header.GetFlag(map_record::kChunkDedup) ? DedupMode::Chunks
                                                            : DedupMode::None;
  map.variableLayout =
      header.GetFlag(map_record::kVariableLayout) || header.GetFlag(map_record::kOldVariableLayout);
  map.sectorBySector = header.GetFlag(map_record::kSectorBySector);
  map.positioned = wide;
  header.Done();
  map.Validate();

  const EntryWidth width = wide ? EntryWidth::Full : EntryWidth::NoPosition;
  map.entries = blob.DecodeEntries(width, map.dedupMode);
  DecodePositions(map, width);
  CheckEntries(archive, map.entries);
  return map;
}

Bytes SequentialChunkMap::Encode(Compressor& compressor) const {
  StoreBuilder header = BeginHeader(entries.size(), compression);
  header.AddNumber(map_record::kSectorSize, sectorSize);
  header.AddNumber(map_record::kSectorsPerBlock, sectorsPerBlock);
  header.AddNumber(map_record::kWideChunkSize, blocksPerChunk);
  header.AddNumber(map_record::kFirstSectorOffset, firstSectorOffset);
  header.AddFlag(map_record::kBlockDedup, dedupMode == DedupMode::Blocks);
  header.AddFlag(map_record::kChunkDedup, dedupMode == DedupMode::Chunks);
  header.AddFlag(map_record::kVariableLayout, variableLayout);
  header.AddFlag(map_record::kSectorBySector, sectorBySector);

  std::vector<ChunkEntry> coded = entries;
  for (size_t i = 1; i < coded.size(); ++i) {
    coded[i].position -= entries[i - 1].position + 1;
  }
  return EncodeMapBlob(header, coded, EntryWidth::Full, compressor);
}

std::vector<BlockDigest> ReadChunkDigests(ri_file& archive, Region region,
                                          const ChunkMapInfo& map) {
  Require(region.size == map.entries.size() * sizeof(BlockDigest));
  CheckRegion(archive, region);
  std::vector<BlockDigest> digests(map.entries.size());
  if (!digests.empty()) {
    ReadExactly(archive, region.position, WritableElementBytes(digests));
  }
  return digests;
}

Bitmap ReadBlockBitmap(ri_file& archive, Region region, const ChunkMapInfo& map) {
  if (region.Empty()) {
    return {};
  }
  const Bytes bytes = CreateDecompressor(map.compression)->Process(ReadRegion(archive, region));
  const uint64_t mostBits = uint64_t{map.blocksPerChunk} * map.entries.size();
  Require(bytes.size() <= DivideRoundingUp(mostBits, 8));
  return Bitmap(bytes, std::min<uint64_t>(mostBits, bytes.size() * 8));
}

}  // namespace resizer
