/*
 * Finds out whether a file is compressed and serves its content uncompressed.
 * ReadCompressionHeader reads the attribute, and CompressedContent is built from its result.
 * Content in the attribute is unpacked at once as chunk 0; otherwise the chunk table of the
 * resource fork is loaded and checked, and Read unpacks chunks as it reaches them. The last chunk
 * unpacked stays in the object, so even reads change its state.
 */
#include "file/filesys/hfsplus/decmpfs.h"

#include <zlib.h>

#include <algorithm>

#include "common/byte_view.h"
#include "common/file_error.h"

namespace hfsplus {
namespace {

constexpr uint64_t kMaxAttributeSize = 3802;

// The first byte of content that is stored as it is.
constexpr uint8_t kStoredMarker = 0xFF;

// The result must fill `destination` exactly. A full chunk of 65536 bytes stored as it is takes
// 65537 with its marker. No zlib stream begins with 0xFF, as the low four bits of its first byte
// are 8 for deflate.
void Uncompress(ByteSpan destination, ConstByteSpan source) {
  if (source.empty()) {
    throw MakeError(FileError::Corrupted);
  }
  if (source[0] == kStoredMarker && source.size() - 1 == destination.size()) {
    CopyBytes(destination, source.subspan(1));
    return;
  }
  auto size = static_cast<uLongf>(destination.size());
  if (uncompress(destination.data(), &size, source.data(), static_cast<uLong>(source.size())) !=
          Z_OK ||
      size != destination.size()) {
    throw MakeError(FileError::Corrupted);
  }
}

}  // namespace

std::optional<Compression> ReadCompressionHeader(HFSPlusMetadata& metadata,
                                                 const CatalogRecord& record) {
  if ((record.bsd.ownerFlags & kOwnerFlagCompressed) == 0 || !metadata.attributes) {
    return std::nullopt;
  }
  std::optional<Attribute> attribute = metadata.attributes->GetAttributeForFileIdByName(
      record.id, HFSPlusString::ConvertFrom(kCompressionAttributeName, HFSPlusString::Form::Raw));
  if (!attribute || attribute->size < sizeof(CompressionHeader)) {
    return std::nullopt;
  }
  Bytes& value = attribute->inlineValue;
  // An attribute kept in a fork has its value read from its extents. Of one above the limit just
  // the beginning is read, which is enough for the header, and the result is marked as
  // unsupported.
  if (attribute->storage == Attribute::Storage::Fork) {
    value.resize(std::min(attribute->size, kMaxAttributeSize));
    metadata.volume.Io().ReadData(attribute->extents, 0, value);
  }
  const auto header = ByteView(value).Read<CompressionHeader>();
  if (header.magic != kCompressionMagic) {
    return std::nullopt;
  }
  // Content in the attribute may not exceed one chunk, because the constructor unpacks it as chunk
  // 0 and Read looks for later offsets in later chunks.
  const bool isKnown =
      header.type == kZlibInResourceFork ||
      (header.type == kZlibInAttribute && header.uncompressedSize <= CompressedContent::kChunkSize);
  return Compression{header.type, header.uncompressedSize,
                     isKnown && attribute->size <= kMaxAttributeSize,
                     Bytes(value.begin() + sizeof(CompressionHeader), value.end())};
}

CompressedContent::CompressedContent(HFSPlusMetadata& metadata, const CatalogRecord& record,
                                     const Compression& compression)
    : io_(metadata.volume.Io()), size_(compression.uncompressedSize) {
  if (compression.type == kZlibInAttribute) {
    chunk_.resize(size_);
    Uncompress(chunk_, compression.inlineContent);
    chunkIndex_ = 0;
    return;
  }
  const ForkData& fork = record.resourceFork;
  resourceFork_ = metadata.overflow.ExtentsForFile(record.id, ForkType::Resource, fork);
  if (!IsExtentListComplete(resourceFork_, fork, io_.BlockSize())) {
    throw MakeError(FileError::Corrupted);
  }
  LoadCompressedFileMap(fork.logicalSize);
}

// The fork opens with the offset of its resource data. That opens with the length of the first
// resource, which holds the chunk count and the chunk table.
void CompressedContent::LoadCompressedFileMap(uint64_t forkSize) {
  be32 dataOffset{};
  io_.ReadData(resourceFork_, 0, AsWritableBytes(dataOffset));
  tableOffset_ = uint64_t{dataOffset} + sizeof(be32);
  const uint64_t count = DivideRoundingUp(size_, kChunkSize);
  le32 storedCount{};
  // This check comes before the table is allocated, so a false size cannot demand more memory than
  // the fork could fill. A size of 150000 needs 3 chunks.
  if (!RangeFits(tableOffset_, sizeof(storedCount) + count * sizeof(CompressedChunk), forkSize)) {
    throw MakeError(FileError::Corrupted);
  }
  io_.ReadData(resourceFork_, tableOffset_, AsWritableBytes(storedCount));
  if (storedCount != count) {
    throw MakeError(FileError::Corrupted);
  }
  chunks_.resize(count);
  io_.ReadData(resourceFork_, tableOffset_ + sizeof(storedCount), WritableElementBytes(chunks_));
  for (const CompressedChunk& chunk : chunks_) {
    // Chunk offsets count from the chunk count, not from the start of the fork.
    const uint64_t offset = tableOffset_ + chunk.offset;
    if (offset > UINT32_MAX || !RangeFits(offset, chunk.size, forkSize) || chunk.size == 0 ||
        chunk.size > kChunkSize + sizeof(kStoredMarker)) {
      throw MakeError(FileError::Corrupted);
    }
  }
}

void CompressedContent::LoadChunk(uint64_t index) {
  Bytes compressed(chunks_[index].size);
  io_.ReadData(resourceFork_, tableOffset_ + chunks_[index].offset, compressed);
  // The index is cleared before the buffer changes, so that a chunk that fails to unpack is not
  // taken for a loaded one. With a size of 150000, chunk 2 has 18928 bytes.
  chunkIndex_.reset();
  chunk_.resize(std::min(kChunkSize, size_ - index * kChunkSize));
  Uncompress(chunk_, compressed);
  chunkIndex_ = index;
}

void CompressedContent::Read(uint64_t offset, ByteSpan bytes) {
  while (!bytes.empty()) {
    // An empty index differs from any number, so the first read loads its chunk. Ten bytes at
    // offset 65530 take 6 from chunk 0 and 4 from chunk 1.
    if (chunkIndex_ != offset / kChunkSize) {
      LoadChunk(offset / kChunkSize);
    }
    const uint64_t within = offset % kChunkSize;
    const uint64_t size = std::min<uint64_t>(kChunkSize - within, bytes.size());
    CopyBytes(bytes, ByteView(chunk_).Sub(within, size));
    bytes = bytes.subspan(size);
    offset += size;
  }
}

}  // namespace hfsplus
