/*
 * Holds the decisions and small services that the build steps share: which hash table and
 * deduplication form a partition gets, and how data, stage notices and snapshot requests go out.
 */
#include "resizer/backup/builder/build_context.h"

#include "resizer/backup/archive_access.h"
#include "resizer/backup/undedup.h"

namespace resizer {

void BuildContext::Announce(BackupStage stage, std::optional<uint32_t> id) const {
  if (stages != nullptr) {
    stages->OnStage(stage, id);
  }
}

std::unique_ptr<Compressor> BuildContext::MakeCompressor(uint32_t algorithm) const {
  return CreateCompressor(algorithm, parameters.compressionLevel);
}

HashTable& BuildContext::TableFor(const ChunkGeometry& geometry) const {
  // The default description is the same for all geometries, which makes them share a table.
  return tables.Get(Deduplicates() ? DescribeChunks(geometry) : HashTableDescription());
}

DedupMode BuildContext::ChooseDedupMode(const ChunkGeometry& geometry) const {
  if (hashStorage == nullptr) {
    return DedupMode::None;
  }
  if (parameters.wholeChunkDeduplication) {
    return DedupMode::Chunks;
  }
  // DeduplicateBlocks cuts the packed data into pieces of kDedupBlockSize and would drop a
  // remainder, so a block has to be a whole number of them.
  return geometry.BlockBytes() % kDedupBlockSize == 0 ? DedupMode::Blocks : DedupMode::None;
}

void BuildContext::ReturnToEnd() const {
  rawArchive.SeekEnd(0);
  ThrowIfFailed(rawArchive, ResizerError::ReadError);
}

Region BuildContext::Write(ConstByteSpan data, DataType type) const {
  return data.empty() ? Region() : stream.Write(data, type);
}

HashTableDescription DescribeChunks(const ChunkGeometry& geometry) {
  // A table's entries may stand in for each other, so whatever changes the stored form of a chunk
  // belongs in this description.
  return {static_cast<uint32_t>(geometry.BlockBytes()), geometry.blocksPerChunk,
          geometry.compression == compression::kStored, geometry.dedupMode == DedupMode::Blocks};
}

void PartitionAdditions::NotifySnapshot(uint32_t flags, Common::ErrorSite site) const {
  if (const Common::Error error = volume->ControlRequests(flags)) {
    throw SnapshotError(error, site);
  }
}

}  // namespace resizer
