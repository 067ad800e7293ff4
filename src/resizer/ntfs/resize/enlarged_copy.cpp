// Gathering blocks into larger clusters.
#include <algorithm>
#include <vector>

#include "resizer/generic/copy_plan.h"
#include "resizer/ntfs/boot_code.h"
#include "resizer/ntfs/index.h"
#include "resizer/ntfs/resize/enlarged_map.h"

namespace resizer::ntfs {
namespace {

// A quarter of the buffer must still hold a compression unit.
constexpr uint64_t kMinChunkRows = 64;
constexpr uint64_t kMinChunkBytes = 4 * kMaxCompressionUnitBytes;

}  // namespace

uint64_t EnlargedMap::SectorsToCopy() const {
  uint64_t blocks = copyOrder_.Size() * destinationRatio_;
  for (uint64_t row = exactRows_.FindSet(); row != kNoBit; row = exactRows_.FindSet(row + 1)) {
    for (uint32_t slot = 0; slot < destinationRatio_; ++slot) {
      if (table_.Block(row, slot) == kNoBlock)
        ++blocks;
    }
  }
  return blocks * SectorsPerBlock();
}

void EnlargedMap::CopyData(BlockReader& reader, FSProcessor& destination) const {
  const Bytes bootCode = BootCodeToRelay();
  const uint64_t rowBytes = target_.clusterBytes;
  const uint64_t chunkRows = std::max(
      {kMinChunkRows, kMinChunkBytes / rowBytes,
       std::min(copyOrder_.Size(), BlockCopyPlan::BlocksThatFit(rowBytes, destinationRatio_))});
  BlockCopyPlan plan(destination, source_.volume.Io(), lag_ + chunkRows);

  // There is a lag only on a shared drive, where every batch is the same buffer.
  uint64_t heldBack = 0;
  for (uint64_t next = 0; next < copyOrder_.Size();) {
    const BlockCopyPlan::Batch batch = plan.Acquire();
    const uint64_t count = ChunkFrom(next, batch.capacity - heldBack);
    const ByteSpan chunk = batch.data.subspan(heldBack * rowBytes, count * rowBytes);
    ReadRows(next, chunk, reader);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t cluster = ClusterOfRow(copyOrder_.Get(next + i));
      batch.list[heldBack + i] = cluster;
      if (!bootCode.empty() && cluster < target_.bootClusters) {
        ReplaceBootCode(chunk.subspan(i * rowBytes, rowBytes), cluster * rowBytes, bootCode);
      }
    }
    next += count;

    const uint64_t filled = heldBack + count;
    heldBack = next == copyOrder_.Size() ? 0 : lag_;
    Ensure(filled >= heldBack, "less data then gap size");
    const uint64_t ready = filled - heldBack;
    plan.Submit(ready);
    CopyBytes(batch.data, batch.data.subspan(ready * rowBytes, heldBack * rowBytes));
    std::ranges::copy(batch.list.subspan(ready, heldBack), batch.list.begin());
  }
  plan.Finish();
  ZeroHolesOfExactRows(destination);
}

// As many rows as fit without cutting a unit that is to be decompressed.
uint64_t EnlargedMap::ChunkFrom(uint64_t first, uint64_t room) const {
  uint64_t end = std::min(first + room, copyOrder_.Size());
  while (end < copyOrder_.Size() && table_.ContinuesUnit(copyOrder_.Get(end)))
    --end;
  return end - first;
}

void EnlargedMap::ReadRows(uint64_t first, ByteSpan data, BlockReader& reader) const {
  const uint64_t rows = data.size() / target_.clusterBytes;
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint32_t slot = 0; slot < destinationRatio_; ++slot) {
      blocks.push_back(table_.Block(copyOrder_.Get(first + i), slot));
    }
  }
  reader.Read(blocks, data);
  for (uint64_t i = 0; i < rows; ++i) {
    table_.Decompress(copyOrder_.Get(first + i), data.subspan(i * target_.clusterBytes));
  }
}

// Last of all: until they are copied, blocks of other rows may lie in these holes.
void EnlargedMap::ZeroHolesOfExactRows(FSProcessor& destination) const {
  const AlignedBuffer zeros = source_.volume.AllocateSectors(target_.sectorsPerCluster);
  for (uint64_t row = exactRows_.FindSet(); row != kNoBit; row = exactRows_.FindSet(row + 1)) {
    for (uint32_t slot = 0, end = 0; slot < destinationRatio_; slot = end + 1) {
      for (end = slot; end < destinationRatio_ && table_.Block(row, end) == kNoBlock;)
        ++end;
      if (end == slot)
        continue;
      destination.Write((ClusterOfRow(row) * destinationRatio_ + slot) * SectorsPerBlock(),
                        (end - slot) * SectorsPerBlock(), zeros.data());
      destination.ReportSectorsWritten();
    }
  }
}

Bytes EnlargedMap::BootCodeToRelay() const {
  const Volume& volume = source_.volume;
  LoadedFile rootDirectory(volume, kRootRecord);
  const auto root = rootDirectory->FindAttr(AttributeType::IndexRoot, kFileNameIndexName);
  Ensure(root.has_value(), "index root disappeared");
  const uint32_t blockSectors = CheckIndexRoot(volume, *root).geometry.sectorsPerBlock;
  if (blockSectors < volume.SectorsPerCluster() || blockSectors >= target_.sectorsPerCluster ||
      source_.bootClusters * volume.SectorsPerCluster() < 2) {
    return {};
  }
  AlignedBuffer second = volume.AllocateSectors(1);
  volume.Io().Read(1, 1, second.data());
  Bytes image = RecognizeBootCode(second.Span());
  if (image.size() > target_.bootClusters * target_.clusterBytes)
    image.clear();
  return image;
}

}  // namespace resizer::ntfs
