/*
 * Reads a stored partition's map and digests, then answers by block number which of its chunks a
 * new backup can take over. Load fills the map, the digests and the hash indexes, the last two
 * running parallel to the map's entries, so one chunk number serves all three. File digests and
 * the block bitmap are loaded by separate calls, which must come before the methods that hand them
 * out or apply them.
 */
#include "resizer/backup/builder/previous_backup.h"

#include <algorithm>
#include <bit>

#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/chunk_layout.h"

namespace resizer {

std::unique_ptr<PreviousBackup> PreviousBackup::Load(const BuildContext& context,
                                                     const PartitionItem& item,
                                                     const AddChunk& add) {
  auto backup = std::make_unique<PreviousBackup>();
  try {
    backup->map_ = SequentialChunkMap::Load(context.archive, item.regions.map);
  } catch (const IsRandomAccessStream&) {
    return nullptr;
  }
  // A map without entries passes even without digests, as there is no chunk to compare.
  if (item.regions.digests.Empty() && !backup->map_.entries.empty()) {
    return nullptr;
  }
  backup->regions_ = item.regions;
  backup->sectorBySector_ = item.description.sectorBySector;
  backup->LoadExtraStore(context.archive);
  backup->ExportHashTable(context, add);
  return backup;
}

void PreviousBackup::LoadExtraStore(ri_file& archive) {
  if (regions_.extraStore.Empty()) {
    return;
  }
  const Bytes bytes = ReadRegion(archive, regions_.extraStore);
  StoreReader store(bytes);
  if (const std::optional<ConstByteSpan> id = store.Find(extra_record::kChangeTrackingId)) {
    trackingId_ = AsText(*id);
  } else if (store.Find(extra_record::kOldTrackingMark) ||
             store.Find(extra_record::kOtherOldTrackingMark)) {
    // Only this object's copy of the regions changes, so this must happen before LoadFileHashes
    // reads the region.
    regions_.fileHashes = {};
  }
}

void PreviousBackup::ExportHashTable(const BuildContext& context, const AddChunk& add) {
  digests_ = ReadChunkDigests(context.archive, regions_.digests, map_);
  HashTable& table = context.TableFor(map_);
  hashIndexes_.resize(digests_.size());
  for (size_t i = 0; i < digests_.size(); ++i) {
    // Cloning leaves zeros for digests that it does not know. Such chunks are not all alike.
    if (IsAllZero(digests_[i])) {
      // The index stays 0 from the resize, which callers read as no such chunk.
      continue;
    }
    hashIndexes_[i] = add(table, {map_.entries[i].offset, map_.entries[i].size, digests_[i]});
    if (hashIndexes_[i] == 0) {
      context.tables.Filter().Add(digests_[i]);
    }
  }
}

void PreviousBackup::LoadFileHashes(ri_file& archive, Bitmap unvouched) {
  unvouched_ = std::move(unvouched);
  fileHashes_ = ReadRegion(archive, regions_.fileHashes);
  uint64_t explained = 0;
  while (explained < fileHashes_.size()) {
    // The bitmap's length is not stored but found: each bitmap byte accounts for itself and one
    // digest per set bit. With digests of D bytes, 0x05 and then 0x01 explain 1 + 2D and then 2 +
    // 3D bytes; if that is the whole size, the bitmap has 2 bytes.
    explained += 1 + std::popcount(fileHashes_[fileHashBitmapBytes_++]) * sizeof(BlockDigest);
  }
  if (explained != fileHashes_.size()) {
    throw CorruptImage();
  }
}

void PreviousBackup::LoadBlockBitmap(ri_file& archive) {
  storedBlocks_ = ReadBlockBitmap(archive, regions_.blockBitmap, map_);
}

void PreviousBackup::GetFileHashes(FileSystemBitmaps& bitmaps) const {
  bitmaps.hashed = Bitmap(fileHashes_, fileHashBitmapBytes_ * 8);
  bitmaps.hashes.assign(fileHashes_.begin() + fileHashBitmapBytes_, fileHashes_.end());
}

void PreviousBackup::ClearUnvouchedBlocks(Bitmap& unchanged) const {
  // The bitmaps may differ in length; blocks past the shorter one keep their bits.
  ForEachRun(unvouched_, 0, std::min(unvouched_.Size(), unchanged.Size()),
             [&](uint64_t begin, uint64_t end) { unchanged.SetRange(begin, end, false); });
}

bool PreviousBackup::HoldsChunk(uint64_t firstBlock, uint32_t blocks,
                                const BlockDigest& digest) const {
  const size_t chunk = map_.FindChunk(firstBlock);
  // The bounds test must come first, since FindChunk returns the entry count when it finds
  // nothing. A zero digest stands for an unknown one and so matches nothing.
  return chunk < map_.entries.size() && map_.entries[chunk].position == firstBlock &&
         map_.ChunkBlockCount(chunk) == blocks && digests_[chunk] == digest && !IsAllZero(digest);
}

bool PreviousBackup::IsCompatible(const PartitionItem& item, uint32_t sectorsPerBlock) const {
  if (map_.sectorSize != item.information.sectorSize || map_.sectorsPerBlock != sectorsPerBlock) {
    return false;
  }
  if (item.description.sectorBySector) {
    return map_.firstSectorOffset == 0;
  }
  const uint64_t unit = map_.variableLayout ? sectorsPerBlock : map_.SectorsPerChunk();
  // With 8 sectors per block and 512 per chunk, a data start of 500 fits an offset of 12, but an
  // offset of 4 (504) fits only a variable layout.
  return (uint64_t{GetFATDataStart(item.information)} + map_.firstSectorOffset) % unit == 0;
}

PreviousBackup::Chunk PreviousBackup::GetChunkHashIndex(uint64_t firstBlock) const {
  const size_t chunk = map_.FindChunk(firstBlock);
  if (chunk == map_.entries.size() || map_.entries[chunk].position != firstBlock) {
    return {};
  }
  return {hashIndexes_[chunk], map_.ChunkBlockCount(chunk)};
}

void PreviousBackup::ApplyBlockBitmap(Bitmap& blocks) const {
  if (storedBlocks_.Empty()) {
    return;
  }
  uint64_t storedEnd = 0;
  const auto clearUpTo = [&](uint64_t end) {
    blocks.SetRange(std::min(storedEnd, blocks.Size()), std::min(end, blocks.Size()), false);
  };
  uint64_t bit = 0;
  for (size_t chunk = 0; chunk < map_.entries.size(); ++chunk) {
    // The bitmap packs the chunks' bits without the gaps between them. For chunks of 4 blocks at 0
    // and 10, the second has bits 4 to 7 and a shift of 6, so set bits 4 and 5 keep blocks 10 and
    // 11.
    const uint64_t shift = map_.entries[chunk].position - bit;
    const uint64_t nextBit = bit + map_.ChunkBlockCount(chunk);
    ForEachRun(storedBlocks_, bit, nextBit, [&](uint64_t begin, uint64_t end) {
      clearUpTo(begin + shift);
      storedEnd = end + shift;
    });
    bit = nextBit;
  }
  clearUpTo(blocks.Size());
}

}  // namespace resizer
