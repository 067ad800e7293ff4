// Files compressed by the Windows Overlay Filter. The unnamed stream of such a file has only the
// size; the content lies in a named stream, as a table of chunk offsets followed by the chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "file/filesys/ntfs/attribute.h"

namespace ntfs {

inline constexpr std::u16string_view kWofStreamName = u"WofCompressedData";

class ResourceReader {
 public:
  // Reads the table. Without a chunk size the source holds the content as it is.
  ResourceReader(Attribute source, uint64_t size, std::optional<uint32_t> chunkSize);

  // Stops at the end of the content. `done` grows with every chunk delivered.
  void Read(uint64_t offset, ByteSpan buffer, uint64_t& done) const;

 private:
  // Where a chunk starts in the source; for the one after the last, where the source ends.
  uint64_t ChunkStart(uint64_t chunk) const;
  void ReadUnpackChunk(uint64_t chunk, ByteSpan content) const;

  const Attribute source_;
  const uint64_t size_;
  const std::optional<uint32_t> chunkSize_;
  const size_t entrySize_;
  Bytes table_;
};

bool IsWofFile(BaseFileRecord& file);

// FileError::UnsupportedFileType unless the file's reparse point names one of the Xpress
// algorithms.
std::unique_ptr<ResourceReader> GetWofResourceReader(BaseFileRecord& file);

}  // namespace ntfs
