/*
 * Turns the finished state of an output stream into the stored description of a partition.
 * WriteMap gathers the chunks' locations and digests from the hash table, writes the parts as
 * regions through the build context and leaves the regions in the partition's item. The chunks
 * must have been stored or inherited by then, because a table entry without a size ends the work
 * with an exception.
 */
#include "resizer/backup/builder/output_stream.h"

namespace resizer {
namespace {

ConstByteSpan BytesOf(const Bitmap& bitmap, uint64_t bits) {
  return bitmap.Data().first(DivideRoundingUp(bits, 8));
}

Bytes EncodeFileHashes(const FileSystemBitmaps& files) {
  const ConstByteSpan bitmap = BytesOf(files.hashed, files.hashed.SetBitsEnd());
  Bytes area(bitmap.begin(), bitmap.end());
  // One digest belongs to each set bit, so 3 set bits are followed by 3 digests.
  Append(area, ConstByteSpan(files.hashes).first(files.hashed.Count() * sizeof(BlockDigest)));
  return area;
}

}  // namespace

// Returns the digests of the chunks.
Bytes OutputStream::CollectEntries() {
  Bytes digests;
  for (size_t chunk = 0; chunk < starts_.size(); ++chunk) {
    // A sector-by-sector map leaves out chunks of zeros; InheritChunks takes such a gap in a
    // parent as zeros.
    if (hashIndexes_[chunk] == zeroIndex_ && !IsAware()) {
      continue;
    }
    const HashEntry entry = table_->Get(hashIndexes_[chunk]);
    if (entry.size == 0) {
      throw InternalError("chunk lost during backup");
    }
    map_.entries.push_back({entry.location, entry.size, starts_[chunk]});
    Append(digests, entry.key);
  }
  return digests;
}

Bitmap OutputStream::PackUsedBlocks() const {
  Bitmap packed(used_.Size());
  uint64_t size = 0;
  for (size_t chunk = 0; chunk < starts_.size(); ++chunk) {
    // Packs the chunks side by side: with chunks at blocks 10 to 13 and 20 to 23, the second has
    // the shift 20 - 4 = 16, so block 21 becomes bit 5.
    const uint64_t shift = starts_[chunk] - size;
    ForEachRun(used_, starts_[chunk], ChunkEnd(chunk), [&](uint64_t begin, uint64_t end) {
      packed.SetRange(begin - shift, end - shift, true);
    });
    size += ChunkEnd(chunk) - starts_[chunk];
  }
  packed.Shrink(size);
  return packed;
}

void OutputStream::WriteMap() {
  const BackupImageBuilder::Parameters& parameters = context_.parameters;
  const std::string trackingId = parameters.changeTracking ? partition_.volume->GetChangeId() : "";
  const std::unique_ptr<Compressor> compressor = context_.MakeCompressor(map_.compression);
  const auto write = [&](ConstByteSpan data) {
    return context_.Write(data, DataType::PartitionMap);
  };

  // Has to come before Encode, since it also fills the entries of the map that is encoded.
  const Bytes digests = CollectEntries();
  PartitionRegions regions;
  regions.map = write(map_.Encode(*compressor));
  if (!context_.IsFullBackup() || map_.dedupMode == DedupMode::Chunks) {
    regions.digests = write(digests);
  }
  regions.fileHashes = write(EncodeFileHashes(files_));
  regions.metadataChunks = write(BytesOf(metadataChunks_, metadataChunks_.Size()));
  if (IsAware() && !starts_.empty() && (parameters.keepBlockBitmaps || !trackingId.empty())) {
    const Bitmap packed = PackUsedBlocks();
    regions.blockBitmap = write(compressor->Process(BytesOf(packed, packed.Size())));
  }
  if (const Bitmap& filter = content_.FilterBitmap(); !filter.Empty()) {
    // A filter without a set bit still yields one byte, so its region is not empty.
    regions.filterBitmap = context_.Write(
        BytesOf(filter, std::max<uint64_t>(1, filter.SetBitsEnd())), DataType::Metadata);
  }
  regions.bootEntries = context_.Write(partition_.bootEntries, DataType::ImageList);
  if (!context_.edited) {
    StoreBuilder extra;
    extra.Add(extra_record::kChangeTrackingId, ElementBytes(trackingId));
    regions.extraStore = write(extra.Get());
  }
  partition_.item->regions = regions;
  partition_.item->description.hasFilter = HasExclusionBitmap();
}

}  // namespace resizer
