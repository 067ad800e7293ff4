#include "file/filesys/ntfs/wof.h"

#include <algorithm>

#include "file/filesys/ntfs/base_file_record.h"
#include "file/filesys/ntfs/volume.h"
#include "file/filesys/ntfs/xpress_decompressor.h"

namespace ntfs {
namespace {

constexpr uint32_t kFileProvider = 2;
constexpr uint32_t kFileProviderVersion = 1;

enum class WofAlgorithm : uint32_t { Xpress4K = 0, Lzx = 1, Xpress8K = 2, Xpress16K = 3 };

struct WofReparseData : ReparseHeader {
  le32 version;
  le32 provider;
  le32 providerVersion;
  le32 algorithm;
};
static_assert(sizeof(WofReparseData) == 24);

// No chunk takes this much input to decode; whatever follows would be ignored.
constexpr uint64_t kMaxChunkInput = 64 * kKiB;

// Returns the chunk size.
uint32_t GetWofFileProviderData(const Attribute& reparsePoint) {
  WofReparseData data{};
  if (reparsePoint.Size() == sizeof(data))
    reparsePoint.ReadExactly(0, AsWritableBytes(data));
  if (data.tag == kReparseTagWof && data.dataLength == sizeof(data) - sizeof(ReparseHeader) &&
      data.provider == kFileProvider && data.providerVersion == kFileProviderVersion) {
    switch (WofAlgorithm{data.algorithm.Value()}) {
      case WofAlgorithm::Xpress4K:
        return 4 * kKiB;
      case WofAlgorithm::Xpress8K:
        return 8 * kKiB;
      case WofAlgorithm::Xpress16K:
        return 16 * kKiB;
      case WofAlgorithm::Lzx:
        break;
    }
  }
  throw MakeError(FileError::UnsupportedFileType);
}

}  // namespace

ResourceReader::ResourceReader(Attribute source, uint64_t size, std::optional<uint32_t> chunkSize)
    : source_(std::move(source)),
      size_(size),
      chunkSize_(chunkSize),
      entrySize_(size > UINT32_MAX ? sizeof(le64) : sizeof(le32)) {
  if (!chunkSize_) {
    if (size_ != source_.Size())
      throw MakeError(FileError::InvalidUsage);
    return;
  }
  if (*chunkSize_ == 0 || size_ == 0)
    ThrowCorrupted();
  const uint64_t tableSize = (DivideRoundingUp(size_, *chunkSize_) - 1) * entrySize_;
  const Geometry& geometry = source_.GetVolume().GetGeometry();
  if (tableSize > std::min(source_.Size(), geometry.clusterCount * geometry.clusterSize)) {
    throw MakeError(FileError::EndOfFile);
  }
  table_.resize(tableSize);
  source_.ReadExactly(0, table_);
}

void ResourceReader::Read(uint64_t offset, ByteSpan buffer, uint64_t& done) const {
  if (!chunkSize_)
    return ReadAttributeData(source_, offset, buffer, done);
  while (offset < size_ && !buffer.empty()) {
    const uint64_t skipped = offset % *chunkSize_;
    const uint64_t length = std::min<uint64_t>(*chunkSize_, size_ - (offset - skipped));
    const ByteSpan piece = buffer.first(std::min<uint64_t>(buffer.size(), length - skipped));
    if (piece.size() == length) {
      ReadUnpackChunk(offset / *chunkSize_, piece);
    } else {
      Bytes content(length);
      ReadUnpackChunk(offset / *chunkSize_, content);
      CopyBytes(piece, ConstByteSpan(content).subspan(skipped, piece.size()));
    }
    done += piece.size();
    offset += piece.size();
    buffer = buffer.subspan(piece.size());
  }
}

uint64_t ResourceReader::ChunkStart(uint64_t chunk) const {
  if (chunk * entrySize_ > table_.size())
    return source_.Size();
  le64 entry{};
  if (chunk > 0) {
    CopyBytes(AsWritableBytes(entry), ByteView(table_).Sub((chunk - 1) * entrySize_, entrySize_));
  }
  if (entry >= source_.Size() - table_.size())
    ThrowCorrupted();
  return table_.size() + entry;
}

// A chunk that compression would not have shortened is stored as it is.
void ResourceReader::ReadUnpackChunk(uint64_t chunk, ByteSpan content) const {
  const uint64_t start = ChunkStart(chunk);
  const uint64_t end = ChunkStart(chunk + 1);
  if (end < start)
    ThrowCorrupted();
  if (end - start == content.size())
    return source_.ReadExactly(start, content);
  Bytes stored(std::min(end - start, kMaxChunkInput));
  source_.ReadExactly(start, stored);
  XpressDecompression::DecompressImpl(stored, content);
}

bool IsWofFile(BaseFileRecord& file) {
  return file.FindAttribute(AttributeType::ReparsePoint) &&
         file.FindAttribute(AttributeType::Data, kWofStreamName);
}

std::unique_ptr<ResourceReader> GetWofResourceReader(BaseFileRecord& file) {
  const uint32_t chunkSize = GetWofFileProviderData(Attribute(file, AttributeType::ReparsePoint));
  const uint64_t size = Attribute(file, AttributeType::Data).Size();
  try {
    return std::make_unique<ResourceReader>(Attribute(file, AttributeType::Data, kWofStreamName),
                                            size, chunkSize);
  } catch (const Common::Error& cause) {
    throw MakeError(FileError::Corrupted, cause);
  }
}

}  // namespace ntfs
