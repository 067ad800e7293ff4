#include <algorithm>

#include "file/filesys/ntfs/attribute_forms.h"
#include "resizer/library/lznt1.h"

namespace ntfs {

uint32_t CompressionUnitSize(const AttributeRecord& firstSegment, const Geometry& geometry) {
  constexpr uint64_t kMaxUnitSize = kMiB;
  if (firstSegment.compressionUnit > Log2(kMaxUnitSize / geometry.clusterSize))
    ThrowCorrupted();
  return geometry.clusterSize << firstSegment.compressionUnit;
}

// A sparse attribute names a unit too, although nothing in it is compressed.
bool CompressedAttribute::HasCompressionUnits() const {
  const AttributeRecord& first = stored_.First();
  return (first.flags & kAttributeCompressionMask) != 0 && first.compressionUnit != 0;
}

uint64_t CompressedAttribute::StoredSizeOfUnit(uint64_t unitOffset, uint64_t unitSize) {
  uint64_t size = 0;
  while (size < unitSize) {
    const Run run = Runs().FindRun((unitOffset + size) / geometry_.clusterSize);
    if (run.IsHole())
      return size;
    size += run.length * geometry_.clusterSize;
  }
  return unitSize;
}

void CompressedAttribute::Read(uint64_t offset, ByteSpan buffer, Caching caching) {
  if (stored_.First().flags & kAttributeEncrypted)
    throw MakeError(FileError::NotSupported);
  if (!HasCompressionUnits())
    return NonresAttribute::Read(offset, buffer, caching);

  const uint64_t unitSize = CompressionUnitSize(stored_.First(), geometry_);
  Bytes compressed;
  Bytes unit;
  while (!buffer.empty()) {
    const uint64_t skipped = offset % unitSize;
    const ByteSpan piece = buffer.first(std::min<uint64_t>(buffer.size(), unitSize - skipped));
    const uint64_t storedSize = StoredSizeOfUnit(offset - skipped, unitSize);
    if (storedSize == 0) {
      FillBytes(piece, 0);
    } else if (storedSize == unitSize) {
      NonresAttribute::Read(offset, piece, caching);
    } else {
      compressed.resize(storedSize);
      ReadClusters(offset - skipped, compressed, UINT64_MAX, Caching::Cached);
      if (piece.size() == unitSize) {
        resizer::DecompressLZNT1(piece, compressed);
      } else {
        unit.resize(unitSize);
        resizer::DecompressLZNT1(unit, compressed);
        CopyBytes(piece, ConstByteSpan(unit).subspan(skipped, piece.size()));
      }
    }
    offset += piece.size();
    buffer = buffer.subspan(piece.size());
  }
}

void CompressedAttribute::ReadSectors(uint64_t offset, ByteSpan buffer) {
  const uint16_t flags = stored_.First().flags;
  if ((flags & kAttributeEncrypted) == 0 || (flags & kAttributeCompressionMask) != 0) {
    throw MakeError(FileError::NotSupported);
  }
  EncryptedAttribute(record_, stored_).ReadSectors(offset, buffer);
}

void CompressedAttribute::CheckWritable() {
  throw MakeError(FileError::Write);
}

void CompressedAttribute::SetSize(uint64_t size) {
  if (size != 0)
    throw MakeError(FileError::ReadOnly);
  AttributeRecord& first = stored_.First();
  first.flags &= ~kAttributeCompressedOrSparse;
  first.compressionUnit = 0;
  first.compressedSize.reset();
  NonresAttribute::SetSize(0);
}

PhysLocation CompressedAttribute::GetPhysLocation(uint64_t offset) {
  if (stored_.First().flags & (kAttributeCompressionMask | kAttributeEncrypted)) {
    throw MakeError(FileError::NotSupported);
  }
  return NonresAttribute::GetPhysLocation(offset);
}

// A unit holds data exactly when its first cluster is allocated; without units, a cluster does.
AllocationMap CompressedAttribute::GetAllocationMap(uint64_t offset, uint64_t end) {
  const uint64_t unitSize = HasCompressionUnits() ? CompressionUnitSize(stored_.First(), geometry_)
                                                  : geometry_.clusterSize;
  AllocationMap map;
  while (offset < end) {
    const Run run = Runs().FindRun(AlignDown(offset, unitSize) / geometry_.clusterSize);
    const uint64_t next = std::min(end, AlignUp(run.EndVcn() * geometry_.clusterSize, unitSize));
    if (!run.IsHole()) {
      if (map.empty() || map.back().offset + map.back().length != offset)
        map.push_back({offset, 0});
      map.back().length += next - offset;
    }
    offset = next;
  }
  return map;
}

}  // namespace ntfs
