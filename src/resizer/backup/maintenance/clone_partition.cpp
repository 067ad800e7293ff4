// Cloning partitions: choosing how the target deduplicates them, finding the chunks that it already
// holds, converting chunks between deduplication modes, and rewriting the map and its regions.
#include <algorithm>

#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/chunk_pipeline.h"
#include "resizer/backup/maintenance/clone_helper.h"
#include "resizer/backup/random_access_stream.h"

namespace resizer {
namespace {

// For conditions that depend on what was read from the image; a state that the cloning code itself
// must have arranged raises InternalError instead.
void RequireSound(bool condition, Common::ErrorSite site = {}) {
  if (!condition) {
    throw CorruptImage(site);
  }
}

bool IsWide(StoreReader& header) {
  return header.Find(map_record::kWideChunkSize) || header.Find(map_record::kOldWideChunkSize);
}

// A bit past the end counts as clear, so a partition with an empty bitmap has no metadata chunks.
bool IsSet(const Bitmap& bitmap, uint64_t bit) {
  return bit < bitmap.Size() && bitmap.Test(bit);
}

// Whether a chunk that the target holds may stand for one of a map of that mode.
bool CanStandIn(const HashEntry& entry, DedupMode targetMode) {
  // A size of zero or a placeholder means that the digest is known but its chunk has no place yet,
  // as after PlaceReference adds an entry. A location that is itself a deduplication reference
  // helps only a map of mode Chunks, which is the one that finds chunks by digest.
  return entry.size != 0 && !entry.IsPlaceholder() &&
         (entry.location != kDeduplicatedChunkOffset || targetMode == DedupMode::Chunks);
}

// A tree's chunk is known by where it lies: a chunk kept in blocks by its first block.
uint64_t TreeChunkKey(RandomAccessStream& stream, uint64_t chunk, uint32_t blockSize) {
  // Both forms give a byte position in the source, a block number being multiplied by the block
  // size, so the result can serve as a key of `reused_` just as a sequential map's offsets do.
  if (const std::optional<Region> contiguous = stream.GetContiguousChunk(chunk)) {
    return contiguous->position;
  }
  return stream.GetChunkLocation(chunk) * blockSize;
}

}  // namespace

// Works in two steps: the chunk is first brought to its plain form, the bitmap followed by the
// data, and that is then put into the target's form. Only the target mode Chunks returns a
// reference; the others return bytes that the caller has to write.
ConvertedChunk ConvertChunk(ConstByteSpan chunk, uint32_t size, const CloneItemInfo& info,
                            DedupMode sourceMode, DedupMode targetMode, bool zeroBitmap,
                            DedupSource* store, HashStorage* storage) {
  const ChunkGeometry& geometry = info.geometry;
  const size_t bitmapBytes = geometry.BitmapBytes();
  Bytes plain;
  if (sourceMode == DedupMode::Chunks) {
    if (store == nullptr) {
      throw DedupInvalid();
    }
    // The size comes from the map, so it is bounded before memory is taken for it. The lower bound
    // is tested first because the subtraction after it would wrap around.
    RequireSound(chunk.size() == sizeof(BlockDigest) && size >= bitmapBytes &&
                 size - bitmapBytes <= kMaxChunkBytes);
    plain.resize(size);
    BlockReference whole = {{}, plain.data(), size};
    std::ranges::copy(chunk, whole.digest.begin());
    // The store fills `plain` through the pointer in `whole`. Only then is there a bitmap to tell
    // how much data the chunk should have, hence the second check below.
    store->FetchBlocks({&whole, 1});
    RequireSound(bitmapBytes + geometry.DataBytes(plain) == size);
  } else {
    // The chunk begins with its uncompressed bitmap, from which the plain data size follows. What
    // comes after the bitmap is compressed and may refer to blocks in the store.
    const uint64_t dataBytes = geometry.DataBytes(chunk);
    RequireSound(dataBytes <= kMaxChunkBytes);
    plain.resize(bitmapBytes + dataBytes);
    CopyBytes(plain, chunk.first(bitmapBytes));
    Undedup(ByteSpan(plain).subspan(bitmapBytes), chunk.subspan(bitmapBytes), *info.decompressor,
            sourceMode, store);
  }
  const ConstByteSpan bitmap = ConstByteSpan(plain).first(bitmapBytes);
  const ByteSpan data = ByteSpan(plain).subspan(bitmapBytes);

  switch (targetMode) {
    case DedupMode::Chunks: {
      if (storage == nullptr) {
        throw InternalError("no hash storage for deduplicated chunks");
      }
      // The digest covers bitmap and data together, and the reference's size is that of both: a
      // 32-byte bitmap with 8192 bytes of data gives 8224. RebuildChunk relies on this when it
      // subtracts the bitmap to count data bytes.
      const BlockReference whole = {DigestOfChunk(bitmap, data), plain.data(),
                                    static_cast<uint32_t>(plain.size())};
      storage->StoreBlocks({&whole, 1});
      return {{}, ReusedChunk{{kDeduplicatedChunkOffset, plain.size()}, whole.digest}};
    }
    case DedupMode::Blocks: {
      if (data.size() % kDedupBlockSize != 0) {
        throw CorruptImage();
      }
      // Without a storage the chunk still takes the block form that the map's mode demands, but
      // none of its blocks go to the hash storage. Callers ask for this for metadata that is to
      // stay in the archive.
      const Bytes form = DeduplicateBlocks(data, zeroBitmap ? nullptr : storage);
      return {CompressChunk(bitmap, form, *info.compressor), std::nullopt};
    }
    case DedupMode::None:
      break;
  }
  return {CompressChunk(bitmap, data, *info.compressor), std::nullopt};
}

// The chunk's stored bytes are not changed, so they can be copied as they are; only the blocks
// behind their references are moved from one store to the other. `plain` is the buffer through
// which the blocks pass, so it has to outlive both calls.
void RebackupDedupBlocks(ConstByteSpan chunk, const CloneItemInfo& info, DedupSource& store,
                         HashStorage& storage) {
  const ChunkGeometry& geometry = info.geometry;
  const uint64_t dataBytes = geometry.DataBytes(chunk);
  RequireSound(dataBytes <= kMaxChunkBytes && dataBytes % kDedupBlockSize == 0);
  Bytes plain(dataBytes);
  const std::vector<BlockReference> blocks =
      PlaceStoredBlocks(plain, chunk.subspan(geometry.BitmapBytes()), *info.decompressor);
  if (!blocks.empty()) {
    store.FetchBlocks(blocks);
    storage.StoreBlocks(blocks);
  }
}

// The planning pass for a partition. It settles the geometry, compression and target mode, then
// sorts the chunks of a sequential map into those reused and those to be copied. ClonePartition
// later relies on these results.
void CloneHelper::ProcessPartition(const PartitionItem& item, CloneItemInfo& info) {
  RequireSound(!item.regions.map.Empty());
  std::optional<SequentialChunkMap> map;
  try {
    // Loading signals a tree-type map by an exception. `map` then stays empty, and the early
    // return for trees below keeps it from being dereferenced.
    map = SequentialChunkMap::Load(source_, item.regions.map);
    info.geometry = *map;
  } catch (const IsRandomAccessStream&) {
    info.geometry = reader_.OpenRandomAccessStream(item)->Map();
    info.tree = true;
  }
  const uint32_t flag = info.geometry.compression;
  // Copied and reused chunks keep the source's form, so the map's flag stays, and converted
  // chunks take the builder's algorithm only where that flag can read it.
  info.conversion = context_.parameters.compression;
  // A map flagged as stored cannot describe compressed chunks, so converted ones stay stored too.
  // In the opposite case, plain storing is asked for but the map is of a compressed kind, and the
  // stored variant of that kind is used.
  if (flag == compression::kStored) {
    info.conversion = compression::kStored;
  } else if (info.conversion == compression::kStored) {
    info.conversion = compression::kZipStored;
  }
  uint32_t targetFlag = flag;
  SetCompressionFlag(info.conversion, targetFlag);
  info.geometry.compression = targetFlag;
  info.compressor = CreateCompressor(info.conversion, context_.parameters.compressionLevel);
  // Takes the source's own flag, since `info.geometry.compression` already holds the target's by
  // now.
  info.decompressor = CreateDecompressor(flag);
  info.metadataChunks = LoadBitmap(source_, item.regions.metadataChunks);
  ChooseTargetMode(item, info);
  if (info.tree) {
    return;  // Its chunks are read through the tree when the partition is written.
  }

  // Has to come before the loop below, which plans a copy only of chunks that are not in `reused_`
  // yet.
  PerformIncrement(item, *map, info);
  MapBlob blob(source_, item.regions.map);
  info.wide = IsWide(blob.Header());
  const std::vector<ChunkEntry> entries = blob.DecodeEntries(
      info.wide ? EntryWidth::Full : EntryWidth::NoPosition, info.geometry.dedupMode);
  for (size_t index = 0; index < entries.size(); ++index) {
    const ChunkEntry& entry = entries[index];
    // An entry without a size has nothing to copy, and a deduplicated one has its bytes in the
    // store, not in the source archive. ClonePartition handles the latter through PlaceReference.
    if (entry.size == 0 || entry.IsDeduplicated()) {
      continue;
    }
    // The bitmap is indexed by map entry while `metadataChunks_` is keyed by source offset, so
    // this is where the one is translated into the other.
    if (IsSet(info.metadataChunks, index)) {
      metadataChunks_.insert(entry.offset);
    }
    if (!reused_.contains(entry.offset)) {
      AddChunk(entry.offset, entry.size, info);
    }
  }
}

// With neither a store nor a hash storage, chunks keep the source's mode and its references. With
// a hash storage the target deduplicates, in the mode of its previous backup if there is one. With
// only a store, everything is brought back to the undeduplicated form.
void CloneHelper::ChooseTargetMode(const PartitionItem& item, CloneItemInfo& info) const {
  info.previous = parents_.FindPreviousBackup(item, info.geometry.sectorsPerBlock);
  const DedupMode sourceMode = info.geometry.dedupMode;
  if (store_ == nullptr && context_.hashStorage == nullptr) {
    info.targetMode = sourceMode;
  } else if (store_ == nullptr && sourceMode != DedupMode::None) {
    // References can be handed to the target's hash storage only after their contents were read,
    // which takes the source's store.
    throw DedupInvalid();
  } else if (context_.hashStorage != nullptr) {
    info.targetMode = info.previous != nullptr ? info.previous->GetChunkMap().dedupMode
                      : context_.parameters.wholeChunkDeduplication ? DedupMode::Chunks
                                                                    : DedupMode::Blocks;
    // Block deduplication cuts the data into pieces of kDedupBlockSize, and ConvertChunk rejects
    // data that is not a multiple of it. This also overrides a mode taken from the previous
    // backup.
    if (info.targetMode == DedupMode::Blocks && info.geometry.BlockBytes() % kDedupBlockSize != 0) {
      info.targetMode = DedupMode::None;
    }
  } else {
    info.targetMode = DedupMode::None;
  }
}

// Finds chunks that the target already holds by comparing digests, and enters them in `reused_`
// under their source offsets. When the target deduplicates, a chunk may match one anywhere in the
// table; otherwise it is compared only with the parent's chunk at the same position.
void CloneHelper::PerformIncrement(const PartitionItem& item, const SequentialChunkMap& map,
                                   const CloneItemInfo& info) {
  // Without digests there is nothing to compare, so all of the partition's own chunks are copied.
  if (item.regions.digests.Empty()) {
    return;
  }
  const PreviousBackup* previous = info.previous;
  // A chunk that an edit wrote has to stay past the data of the points before it.
  const bool deduplicates = context_.Deduplicates() && !info.editsOwnData;
  if (!deduplicates) {
    if (previous == nullptr) {
      return;
    }
    // Chunks are matched by position and taken over in their stored form, so both maps must cut
    // the partition into the same chunks and read them in the same way. The compression compared
    // is that of the source's map, not the target flag in `info`.
    const ChunkGeometry& parent = previous->GetChunkMap();
    if (parent.sectorSize != map.sectorSize || parent.sectorsPerBlock != map.sectorsPerBlock ||
        parent.blocksPerChunk != map.blocksPerChunk || parent.compression != map.compression ||
        parent.dedupMode != info.targetMode) {
      return;
    }
  }
  const std::vector<BlockDigest> digests = ReadChunkDigests(source_, item.regions.digests, map);
  HashTable& table = context_.TableFor(info.TargetGeometry());
  for (size_t index = 0; index < map.entries.size(); ++index) {
    const ChunkEntry& entry = map.entries[index];
    // Cloning leaves zeros for digests that it does not know. The target's parent may hold an
    // edit's data where the edit's source did not.
    if (entry.IsDeduplicated() || IsAllZero(digests[index]) ||
        (info.editsOwnData && entry.offset >= *info.editsOwnData)) {
      continue;
    }
    HashEntry known = {.key = digests[index]};
    bool found = false;
    if (deduplicates) {
      found = table.Lookup(known);
    } else if (const uint32_t hashIndex = previous->GetChunkHashIndex(entry.position).hashIndex;
               hashIndex != 0) {
      // The parent has some chunk at this position, but its contents may have changed between the
      // two points; only an equal digest makes it the same chunk.
      known = table.Get(hashIndex);
      found = known.key == digests[index];
    }
    if (found && CanStandIn(known, info.targetMode)) {
      reused_[entry.offset] = {{known.location, known.size}, digests[index]};
    }
  }
}

Region CloneHelper::WriteChunk(ConstByteSpan chunk, bool metadata) {
  // The returned region covers the chunk alone. The padding is written after it and is not counted
  // in its size.
  const Region place =
      context_.stream.Write(chunk, metadata ? DataType::Metadata : DataType::PartitionData);
  context_.stream.WritePadding();
  return place;
}

// Called only when FindNewLocation does not know the key. It records the result under that key, so
// that another chunk with the same key gets the same place and is neither written nor counted in
// `dataBytes` again.
Region CloneHelper::CloneTreeChunk(RandomAccessStream& stream, uint64_t chunk, uint64_t key,
                                   const CloneItemInfo& info) {
  const ConstByteSpan stored = stream.GetChunk(chunk);
  const bool metadata = IsSet(info.metadataChunks, chunk);
  dataBytes += info.geometry.DataBytes(stored);
  const DedupMode targetMode = EffectiveTargetMode(info, metadata);
  Region place;
  if (targetMode == DedupMode::None) {
    place = WriteChunk(stored, metadata);
  } else {
    ConvertedChunk converted =
        ConvertChunk(stored, static_cast<uint32_t>(stored.size()), info, DedupMode::None,
                     targetMode, KeepsMetadataInArchive(metadata), store_, context_.hashStorage);
    if (converted.reference) {
      // The digest is kept along with the place, because ClonePartition asks GetHash for it to
      // fill in the digest list.
      reused_[key] = *converted.reference;
      return converted.reference->place;
    }
    place = WriteChunk(converted.stored, metadata);
  }
  // The digest may stay empty here: it is asked for only when the place is a deduplication
  // reference.
  reused_[key] = {place, {}};
  return place;
}

Region CloneHelper::RebuildChunk(const BlockDigest& digest, uint32_t size, bool metadata,
                                 const CloneItemInfo& info) {
  // Keeps the subtraction below from wrapping around, and has to precede it, as ConvertChunk makes
  // its own check only later.
  RequireSound(size >= info.geometry.BitmapBytes());
  dataBytes += size - info.geometry.BitmapBytes();
  const DedupMode targetMode = EffectiveTargetMode(info, metadata);
  const ConvertedChunk converted =
      ConvertChunk(digest, size, info, DedupMode::Chunks, targetMode,
                   KeepsMetadataInArchive(metadata), store_, context_.hashStorage);
  if (converted.reference) {
    return converted.reference->place;
  }
  return WriteChunk(converted.stored, metadata);
}

// The digest is entered as a placeholder before the chunk is rebuilt and gets its real place
// afterwards. An entry that is found but still a placeholder, or that this target mode cannot use,
// leads to a rebuild as well.
Region CloneHelper::PlaceReference(const BlockDigest& digest, uint32_t size, bool metadata,
                                   const CloneItemInfo& info, HashTable* rebuilt) {
  uint32_t tableIndex = 0;
  if (rebuilt != nullptr) {
    bool isNew = false;
    tableIndex = rebuilt->FindOrAdd({HashEntry::kPlaceholderLocation, 0, digest}, isNew);
    if (const HashEntry known = rebuilt->Get(tableIndex);
        !isNew && CanStandIn(known, info.targetMode)) {
      return {known.location, known.size};
    }
  }
  const Region place = RebuildChunk(digest, size, metadata, info);
  // A later reference to the digest takes this place.
  if (tableIndex != 0) {
    rebuilt->SetLocation(tableIndex, place.position, static_cast<uint32_t>(place.size));
  }
  return place;
}

// The writing pass. It needs the results of ProcessPartition, and for a sequential map the planned
// chunks must have been copied, as only their new places are looked up here. Tree chunks and
// references into the store are converted on the spot. The map is written after them, once the
// places are final.
void CloneHelper::ClonePartition(uint32_t index) {
  const PartitionItem& item = *reader_.Find<PartitionItem>(index);
  const CloneItemInfo& info = InfoOf(index);
  const DedupMode sourceMode = info.geometry.dedupMode;

  MapBlob blob(source_, item.regions.map);
  std::unique_ptr<RandomAccessStream> stream;
  std::vector<ChunkEntry> entries;
  std::vector<uint64_t> treeChunks;  // The chunk number of each entry.
  if (info.tree) {
    stream = reader_.OpenRandomAccessStream(item);
    stream->ForEachChunk([&](uint64_t chunk) { treeChunks.push_back(chunk); });
    entries.resize(treeChunks.size());
  } else {
    entries = blob.DecodeEntries(info.wide ? EntryWidth::Full : EntryWidth::NoPosition, sourceMode);
  }
  const auto holdsChunk = [&](const ChunkEntry& entry) {
    return info.tree || info.wide || entry.size != 0;
  };
  // The digest list has a slot only for entries that hold a chunk. In a map without positions and
  // with the sizes 5, 0 and 7 there are two slots, and the third entry uses slot 1.
  const uint64_t slots = std::ranges::count_if(entries, holdsChunk);

  Bytes digests;
  if (!item.regions.digests.Empty()) {
    RequireSound(item.regions.digests.size == slots * sizeof(BlockDigest));
    digests = ReadRegion(source_, item.regions.digests);
  } else if (info.targetMode == DedupMode::Chunks) {
    // Starts as zeros, which PerformIncrement reads as unknown digests. Slots are filled in below
    // for the chunks that become references.
    digests.resize(slots * sizeof(BlockDigest));
  }
  const auto slot = [&](uint64_t number) {
    // Also catches a deduplicated entry in a map that came without a digest list.
    RequireSound((number + 1) * sizeof(BlockDigest) <= digests.size());
    return ByteSpan(digests).subspan(number * sizeof(BlockDigest), sizeof(BlockDigest));
  };

  // Chunks that the source's store holds are written once, however many entries refer to them.
  HashTable* rebuilt = nullptr;
  if (sourceMode == DedupMode::Chunks && store_ != nullptr &&
      (info.targetMode == DedupMode::None || context_.Deduplicates())) {
    HashTableDescription description = DescribeChunks(info.TargetGeometry());
    description.blockDedup = false;
    rebuilt = &context_.tables.Get(description);
  }

  uint64_t nextSlot = 0;
  uint64_t treePosition = 0;
  for (size_t number = 0; number < entries.size(); ++number) {
    ChunkEntry& entry = entries[number];
    if (!holdsChunk(entry)) {
      // Such an entry keeps its place in the map, as its index tells its position, but it does not
      // use up a digest slot.
      entry.offset = 0;
      continue;
    }
    const uint64_t slotNumber = nextSlot++;
    std::optional<Region> place;
    std::optional<BlockDigest> reference;
    if (info.tree) {
      const uint64_t chunk = treeChunks[number];
      const uint64_t key = TreeChunkKey(*stream, chunk, reader_.Trailer().blockSize);
      place = FindNewLocation(key);
      if (!place) {
        place = CloneTreeChunk(*stream, chunk, key, info);
      }
      if (place->position == kDeduplicatedChunkOffset) {
        reference = GetHash(key);
      }
      // Positions count from the block after the previous chunk's first one.
      const uint64_t position = chunk * info.geometry.blocksPerChunk;
      // With 8 blocks for each chunk, the chunks 0, 2 and 3 lie at 0, 16 and 24. Their entries get
      // 0, then 16 - 1 = 15, then 24 - 17 = 7.
      entry.position = position - treePosition;
      treePosition = position + 1;
    } else if (!entry.IsDeduplicated()) {
      place = FindNewLocation(entry.offset);
      if (!place) {
        throw InternalError("chunk must exist");
      }
      if (place->position == kDeduplicatedChunkOffset) {
        reference = GetHash(entry.offset);
      }
    } else {
      BlockDigest digest;
      std::ranges::copy(slot(slotNumber), digest.begin());
      if (store_ == nullptr) {
        // Without a store the mode is unchanged, so the reference is kept as it stands, along with
        // its digest.
        place = entry.Location();
      } else {
        place =
            PlaceReference(digest, entry.size, IsSet(info.metadataChunks, number), info, rebuilt);
      }
      if (place->position == kDeduplicatedChunkOffset) {
        reference = digest;
      }
    }
    entry.offset = place->position;
    entry.size = static_cast<uint32_t>(place->size);
    if (reference) {
      if (digests.empty()) {
        throw InternalError("deduplicated chunk without a digest list");
      }
      // Replaces the slot's digest by the one under which the hash storage holds the chunk. The
      // other slots keep what the source's list had.
      CopyBytes(slot(slotNumber), *reference);
    }
    ThrowIfCanceled(context_.cancel);
  }

  const uint32_t flag = info.geometry.compression;
  const StoreBuilder header =
      info.tree
          ? RewriteMapHeader(blob.Header(), flag, false, info.targetMode, entries.size())
          : RewriteMapHeader(blob.Header(), flag, info.targetMode == sourceMode, info.targetMode);
  const EntryWidth width = info.tree || info.wide ? EntryWidth::Full : EntryWidth::NoPosition;
  PartitionRegions regions;
  regions.map =
      context_.Write(EncodeClonedMap(header, entries, width, flag), DataType::PartitionMap);
  regions.digests = context_.Write(digests, DataType::PartitionMap);
  if (info.tree && !item.regions.metadataChunks.Empty()) {
    // The tree's marks are by chunk number; the new map has an entry for each chunk it holds.
    Bitmap marks(entries.size());
    for (size_t number = 0; number < entries.size(); ++number) {
      // If the tree holds the chunks 0, 5 and 9 and chunk 5 is marked, the new bitmap has bit 1
      // set. Ten entries would take two bytes.
      if (IsSet(info.metadataChunks, treeChunks[number])) {
        marks.Set(number);
      }
    }
    regions.metadataChunks = context_.Write(marks.Data().first(DivideRoundingUp(entries.size(), 8)),
                                            DataType::PartitionMap);
  } else {
    // A sequential map keeps its number and order of entries, so its marks still fit.
    regions.metadataChunks = CopyData(item.regions.metadataChunks, DataType::PartitionMap);
  }
  regions.filterBitmap = CopyData(item.regions.filterBitmap, DataType::Metadata);
  regions.bootEntries = CopyData(item.regions.bootEntries, DataType::ImageList);
  regions.fileHashes = CopyData(item.regions.fileHashes, DataType::PartitionMap);
  regions.blockBitmap = CopyData(item.regions.blockBitmap, DataType::PartitionMap);
  regions.extraStore = CopyData(item.regions.extraStore, DataType::PartitionMap);
  if (sourceMode == DedupMode::Chunks && store_ == nullptr) {
    // References that were kept without a store add nothing to `dataBytes`, so that sum does not
    // cover all of the point's data.
    keepSourceSize = true;
  }
  target_.AddItem(PartitionItem{{item.description, regions}, item.information, item.stated});
}

}  // namespace resizer
