// Compressed files. Their data fork is empty; an extended attribute says how they are compressed
// and holds the content, or leaves it to the resource fork.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "file/filesys/hfsplus/metadata.h"

namespace hfsplus {

inline constexpr std::u16string_view kCompressionAttributeName = u"com.apple.decmpfs";

struct Compression {
  uint32_t type = 0;
  uint64_t uncompressedSize = 0;
  bool isSupported = false;  // Whether CompressedContent can read the file.
  Bytes inlineContent;
};

// Nothing for a file that is not compressed.
std::optional<Compression> ReadCompressionHeader(HFSPlusMetadata& metadata,
                                                 const CatalogRecord& record);

// The content of a compressed file, of which one chunk is kept. A bad chunk or chunk table throws
// FileError::Corrupted.
class CompressedContent {
 public:
  static constexpr uint64_t kChunkSize = 64 * kKiB;

  // The compression must be a supported one.
  CompressedContent(HFSPlusMetadata& metadata, const CatalogRecord& record,
                    const Compression& compression);

  // The bytes must lie within the uncompressed size.
  void Read(uint64_t offset, ByteSpan bytes);

 private:
  void LoadCompressedFileMap(uint64_t forkSize);
  void LoadChunk(uint64_t index);

  VolumeIo& io_;
  const uint64_t size_;
  ExtentsDescriptorArray resourceFork_;
  uint64_t tableOffset_ = 0;
  std::vector<CompressedChunk> chunks_;
  Bytes chunk_;
  std::optional<uint64_t> chunkIndex_;
};

}  // namespace hfsplus
