/*
 * Reads a partition whose map is a tree of words kept in the archive's blocks. Each chunk owns a
 * fixed run of words, and the first one tells its form: missing, contiguous in the archive, or a
 * list of blocks. Reads go through LoadChunk, which keeps the last decoded chunk, while CopyTo
 * passes stored chunks on without decoding them. The stored bytes and the decoded chunk are shared
 * state, so a span from GetChunk is valid only until the next chunk is loaded.
 */
#include "resizer/backup/random_access_stream.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "common/byte_view.h"
#include "resizer/generic/partition_codec.h"

namespace resizer {
namespace {

// Opens the first block of a listed chunk: the bytes left over in the last one.
using UnusedTailSize = le32;
// The Adler-32 that ends a chunk in either compressed form, also where its blocks do not compress.
constexpr uint64_t kChecksumBytes = sizeof(le32);

}  // namespace

// Reads the geometry and refuses a map that cannot belong to this block storage. The first root is
// required; a second one is optional and becomes kNothing when absent.
RandomAccessStream::Header RandomAccessStream::ReadHeader(ri_file& archive, Region location,
                                                          uint32_t storageBlockSize) {
  MapBlob blob(archive, location);
  StoreReader& store = blob.Header();
  if (!blob.Payload().empty() || !store.GetFlag(map_record::kIsTree)) {
    throw CorruptImage();
  }
  Header header;
  store.GetNumber(map_record::kSectorSize, header.sectorSize);
  store.GetNumber(map_record::kSectorsPerBlock, header.sectorsPerBlock);
  store.GetNumber(map_record::kChunkSize, header.blocksPerChunk);
  store.GetNumber(map_record::kFirstSectorOffset, header.firstSectorOffset);
  header.compression = DecodeCompression(store);
  if (!store.GetNumber(map_record::kRootBlock, header.rootBlock)) {
    throw CorruptImage();
  }
  if (!store.GetNumber(map_record::kSecondRootBlock, header.secondRootBlock)) {
    header.secondRootBlock = ChunkMapCache::kNothing;
  }
  store.GetNumber(map_record::kWordsPerChunk, header.wordsPerChunk);
  const uint64_t blockSize =
      uint64_t{header.sectorSize} * store.GetNumber<uint32_t>(map_record::kSectorsPerArchiveBlock);
  store.GetNumber(map_record::kChunkCount, header.chunkCount);
  store.Done();

  header.Validate();
  // The last condition keeps the total number of words within 32 bits, which the constructor
  // relies on when it casts the product.
  if (blockSize != storageBlockSize || header.wordsPerChunk == 0 ||
      blockSize * header.wordsPerChunk > 2 * kMaxChunkBytes ||
      header.chunkCount > UINT32_MAX / header.wordsPerChunk) {
    throw CorruptImage();
  }
  // A writer must be able to store a chunk whose blocks do not compress: words that cannot hold
  // that many bytes belong to a map whose geometry is damaged, even where its chunks still read.
  if (blockSize * header.wordsPerChunk < header.ChunkBytes() + kChecksumBytes) {
    throw CorruptImage();
  }
  CheckRegion(archive, {0, blockSize});
  return header;
}

RandomAccessStream::RandomAccessStream(ri_file& archive, BlockStorage& storage, Region header,
                                       uint64_t sectorCount)
    : archive_(archive),
      storage_(storage),
      header_(ReadHeader(archive, header, storage.GetBlockSize())),
      words_(storage, static_cast<uint32_t>(header_.chunkCount * header_.wordsPerChunk)),
      current_(header_, nullptr) {
  SetSize(header_, sectorCount);
  // The second root is preferred, and the first is the fallback if that one cannot be used.
  if (!words_.TryRoot(header_.secondRootBlock) && !words_.TryRoot(header_.rootBlock)) {
    throw CorruptImage();
  }
}

uint32_t RandomAccessStream::FirstWord(uint64_t chunk) {
  if (chunk >= header_.chunkCount) {
    return ChunkMapCache::kNothing;
  }
  return words_.GetWord(chunk * header_.wordsPerChunk);
}

bool RandomAccessStream::HasChunk(uint64_t chunk) {
  return FirstWord(chunk) != ChunkMapCache::kNothing;
}

void RandomAccessStream::ForEachChunk(const std::function<void(uint64_t chunk)>& visit,
                                      uint64_t first) {
  // Each step uses a word of its own, unless the tree's blocks refer to one another in circles.
  uint64_t stepsLeft = GetArchiveSize(archive_) / sizeof(le32);
  for (uint64_t chunk = first; chunk < header_.chunkCount;) {
    if (stepsLeft-- == 0) {
      throw CorruptImage();
    }
    if (HasChunk(chunk)) {
      visit(chunk);
    }
    // A chunk exists only if its first word does, so the end of the hole is rounded up to a chunk
    // start. With 4 words per chunk and a hole that ends at word 17, the walk goes on at chunk 5,
    // since chunk 4 starts at word 16 inside the hole. The maximum guarantees a step even without
    // a hole.
    const uint64_t holeEnd = words_.SkipHole(chunk * header_.wordsPerChunk);
    chunk = std::max(chunk + 1, DivideRoundingUp(holeEnd, header_.wordsPerChunk));
  }
}

// The list ends at the first missing word or after the chunk's full run of words. A contiguous
// mark is valid in the first word alone, so callers must rule out that form before.
void RandomAccessStream::ForEachBlock(uint64_t chunk,
                                      const std::function<void(uint32_t block)>& visit) {
  for (uint32_t i = 0; i < header_.wordsPerChunk; ++i) {
    const uint32_t word = words_.GetWord(chunk * header_.wordsPerChunk + i);
    if (word == ChunkMapCache::kNothing) {
      return;
    }
    if (word == ChunkMapCache::kContiguous) {
      throw CorruptImage();
    }
    // The blocks visited so far cannot add up to more than the archive holds, so an impossible
    // list fails before its next block is read.
    CheckRegion(archive_, {0, (i + uint64_t{1}) * storage_.GetBlockSize()});
    visit(word);
  }
}

std::optional<Region> RandomAccessStream::GetContiguousChunk(uint64_t chunk) {
  if (FirstWord(chunk) != ChunkMapCache::kContiguous) {
    return std::nullopt;
  }
  const uint64_t index = chunk * header_.wordsPerChunk;
  const Region region = {words_.GetChunkOffset(index), words_.GetChunkSize(index)};
  const uint64_t capacity = uint64_t{header_.wordsPerChunk} * storage_.GetBlockSize();
  // The first test must come first, because the subtraction would wrap for a region shorter than
  // the bitmap.
  if (region.size < header_.BitmapBytes() || region.size - header_.BitmapBytes() > capacity) {
    throw CorruptImage();
  }
  CheckRegion(archive_, region);
  return region;
}

uint64_t RandomAccessStream::GetChunkLocation(uint64_t chunk) {
  if (const std::optional<Region> region = GetContiguousChunk(chunk)) {
    return region->position;
  }
  return HasChunk(chunk) ? FirstWord(chunk) : 0;
}

// Joins the listed blocks and cuts off the unused tail. Three blocks of 4096 give 12288 bytes;
// less the 4 of the size field, and with 284 unused, 12000 remain. The chunk must have at least
// one block, as the size field is in the first.
ConstByteSpan RandomAccessStream::LoadTreeTypeChunk(uint64_t chunk) {
  const size_t blockSize = storage_.GetBlockSize();
  stored_.clear();
  ForEachBlock(chunk, [&](uint32_t block) {
    stored_.resize(stored_.size() + blockSize);
    storage_.ReadBlock(block, ByteSpan(stored_).last(blockSize));
  });
  const uint64_t unused = ByteView(stored_).Read<UnusedTailSize>(0);
  const ConstByteSpan rest = ConstByteSpan(stored_).subspan(sizeof(UnusedTailSize));
  if (unused > rest.size()) {
    throw CorruptImage();
  }
  return rest.first(rest.size() - unused);
}

ConstByteSpan RandomAccessStream::GetChunk(uint64_t chunk) {
  if (const std::optional<Region> region = GetContiguousChunk(chunk)) {
    stored_.resize(region->size);
    ReadExactly(archive_, region->position, stored_);
  } else if (HasChunk(chunk)) {
    return LoadTreeTypeChunk(chunk);
  } else {
    // A missing chunk is presented as a bitmap of zeros with no data, which LoadChunk recognises
    // by its length.
    stored_.assign(header_.BitmapBytes(), 0);
  }
  return stored_;
}

void RandomAccessStream::LoadChunk(uint64_t chunk) {
  if (currentChunk_ == chunk) {
    return;
  }
  // Forgotten before loading, so that a failed read or decode cannot leave a half-changed chunk
  // marked as current.
  currentChunk_.reset();
  const ConstByteSpan stored = GetChunk(chunk);
  if (stored.size() == header_.BitmapBytes()) {
    current_.MakeEmpty();
  } else {
    current_.Decode(stored);
  }
  currentChunk_ = chunk;
}

// Splits the range at chunk borders. With chunks of 65536 bytes and no first-sector offset, 10000
// bytes from 60000 take 5536 from chunk 0 and 4464 from chunk 1.
void RandomAccessStream::ReadBytes(uint64_t offset, ByteSpan output) {
  const uint64_t chunkBytes = header_.ChunkBytes();
  offset += uint64_t{header_.firstSectorOffset} * header_.sectorSize;
  while (!output.empty()) {
    const size_t size = std::min<uint64_t>(output.size(), chunkBytes - offset % chunkBytes);
    LoadChunk(offset / chunkBytes);
    current_.Read(offset % chunkBytes, output.first(size));
    output = output.subspan(size);
    offset += size;
  }
}

Common::Error RandomAccessStream::IoOp(Fdisk::IoOperation operation, uint64_t firstSector,
                                       void* buffer, uint32_t count) {
  // An empty request succeeds before the buffer, the range or the operation is looked at.
  if (count == 0) {
    return {};
  }
  return CatchErrors([&] {
    const ByteSpan output = CheckRead(firstSector, buffer, count);
    if (operation != Fdisk::IoOperation::Read) {
      throw InternalError("invalid disk operation");
    }
    ReadBytes(firstSector * blockSize_, output);
  });
}

void RandomAccessStream::GetRegions(RegionSet& regions) {
  const uint64_t blockSize = storage_.GetBlockSize();
  ForEachChunk([&](uint64_t chunk) {
    if (const std::optional<Region> region = GetContiguousChunk(chunk)) {
      regions.Add(*region);
    } else {
      ForEachBlock(chunk, [&](uint32_t block) { regions.Add({block * blockSize, blockSize}); });
    }
  });
}

// Contiguous chunks are delivered first, sorted by archive offset so they can be read in one
// sweep, and listed ones follow. The target therefore gets chunks out of partition order and must
// place each by its first block.
void RandomAccessStream::CopyTo(const CancelFlag* cancel, Progress& progress, CopyTarget& target) {
  const uint32_t blocksPerChunk = header_.blocksPerChunk;
  std::vector<ChunkEntry> contiguous;
  std::vector<uint64_t> listed;
  ForEachChunk([&](uint64_t chunk) {
    ThrowIfCanceled(cancel);
    if (const std::optional<Region> region = GetContiguousChunk(chunk)) {
      contiguous.push_back(
          {region->position, static_cast<uint32_t>(region->size), chunk * blocksPerChunk});
    } else {
      listed.push_back(chunk);
    }
  });
  progress.Start(contiguous.size() + listed.size(), static_cast<uint32_t>(header_.ChunkBytes()));

  const auto deliver = [&](uint64_t firstBlock, ConstByteSpan stored) {
    // A chunk with nothing but its bitmap is not passed on, yet it counts as progress so that the
    // total is reached.
    if (stored.size() != header_.BitmapBytes()) {
      target.ProcessChunk(firstBlock, blocksPerChunk, stored);
    }
    progress.Advance(1);
  };
  std::ranges::sort(contiguous, {}, &ChunkEntry::offset);
  ReadSortedChunks(
      contiguous, archive_, cancel,
      [&](const ChunkEntry& entry, ConstByteSpan stored) { deliver(entry.position, stored); });
  for (const uint64_t chunk : listed) {
    deliver(chunk * blocksPerChunk, LoadTreeTypeChunk(chunk));
    ThrowIfCanceled(cancel);
  }
}

}  // namespace resizer
