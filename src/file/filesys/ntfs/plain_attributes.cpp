// Values that are stored as they are: in the file record, or in clusters.
#include <algorithm>
#include <utility>

#include "file/filesys/ntfs/allocation_bitmap.h"
#include "file/filesys/ntfs/attribute_forms.h"
#include "file/filesys/ntfs/tables.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {

void ResAttribute::Read(uint64_t offset, ByteSpan buffer, Caching) {
  // The value is served straight from the record held in memory, so the caching mode plays no part
  // here.
  const auto rest = ConstByteSpan(stored_.First().content).subspan(offset);
  // Copies no more than the value still has. With a 10-byte value, an offset of 4 and a 16-byte
  // buffer, 6 bytes are copied and the other 10 are left for the caller to deal with.
  CopyBytes(buffer, rest.first(std::min(rest.size(), buffer.size())));
}

// An encrypted stream can be resident while it is empty; plain text must not get into it. On an
// index root the same flag only says that the directory's new files are to be encrypted.
void ResAttribute::CheckWritable() {
  const AttributeRecord& attribute = stored_.First();
  if (attribute.type == AttributeType::Data && (attribute.flags & kAttributeEncrypted))
    throw MakeError(FileError::NotSupported);
}

void ResAttribute::Overwrite(uint64_t offset, ConstByteSpan data, Caching) {
  // The value keeps its size here, so SetSize has to make room before a write that goes past the
  // end.
  MutableByteView(stored_.First().content).WriteBytes(offset, data);
  FlushFirstSegment();
}

void ResAttribute::SetSize(uint64_t size) {
  AttributeRecord& attribute = stored_.First();
  const AttributeDefinition& definition = volume_.AttrDef().Lookup(attribute.type);
  if (size > attribute.content.size()) {
    CheckWritable();
    // A request above the attribute type's maximum is cut down to it without an error.
    size = std::min<uint64_t>(size, definition.maximumSize);
  } else {
    // The minimum is the value being clamped and the request is the lower bound. Shrinking 100
    // bytes to 20 with a minimum of 48 gives 48, and to 60 gives 60. If the value has just 30
    // bytes, it stays at 30, so this branch cannot make it grow.
    size = std::clamp<uint64_t>(definition.minimumSize, size, attribute.content.size());
  }
  if (size == 0)
    attribute.flags &= ~kAttributeCompressedOrSparse;

  // The comparison is for the whole attribute record, with header, name and padding, not for the
  // value alone.
  if (attribute.LengthWith(size) <= record_.MaxAttributeRecordSize(attribute)) {
    attribute.content.resize(size);
    FlushFirstSegment();
    return;
  }
  if (definition.flags & kDefinitionMustBeResident)
    throw MakeError(FileError::DiskFull);
  // Convert moves the value at its present size, and the new size is applied afterwards through a
  // NonresAttribute on the same stored attribute. From here on this object no longer matches the
  // form of what it refers to.
  NonresAttribute::Convert(record_, stored_);
  NonresAttribute(record_, stored_).SetSize(size);
}

void NonresAttribute::Convert(BaseFileRecord& record, StoredAttribute& stored) {
  AttributeRecord& first = stored.First();
  // The encoding of no runs is a lone terminating zero. It takes the value's place before the
  // record is marked as changed, so that the header fields and the content agree.
  const Bytes value = std::exchange(first.content, RunList().Encode(0, 0));
  first.nonResident = true;
  first.indexed = false;
  first.flags = 0;
  record.MarkChanged(first);

  NonresAttribute converted(record, stored);
  // A value of 5000 bytes on 4096-byte clusters asks for 2 of them. The allocation can turn out
  // smaller than that, hence the check that follows. It may also add segments, so First() is asked
  // again from here on instead of using `first`.
  converted.IncreaseAllocation(DivideRoundingUp(value.size(), converted.geometry_.clusterSize));
  if (stored.First().allocatedSize < value.size())
    throw MakeError(FileError::DiskFull);
  // The sizes are set after the value has reached its clusters, so they don't announce bytes that
  // are not there yet.
  converted.WriteClusters(0, value, Caching::Cached);
  stored.First().dataSize = value.size();
  stored.First().initializedSize = value.size();
}

void NonresAttribute::Read(uint64_t offset, ByteSpan buffer, Caching caching) {
  // Bytes past the initialized size come back as zeros, whatever their clusters hold. The data
  // size is not consulted, so limiting the range to it is up to the caller.
  ReadClusters(offset, buffer, stored_.First().initializedSize, caching);
}

void NonresAttribute::ReadClusters(uint64_t offset, ByteSpan buffer, uint64_t validSize,
                                   Caching caching) {
  // Taking the larger of the two before subtracting keeps the difference from wrapping when the
  // offset lies past the valid part; the result is then 0.
  const uint64_t valid = std::min<uint64_t>(buffer.size(), std::max(validSize, offset) - offset);
  // Uncached reads go by whole sectors, so the buffer must have room for the rounded size. With
  // 1000 valid bytes, offset 512 and 512-byte sectors, 488 bytes are valid and 512 are read.
  const uint64_t wanted = caching == Caching::Cached ? valid : AlignUp(valid, geometry_.sectorSize);
  for (uint64_t done = 0; done < wanted;) {
    const Stretch stretch = Locate(offset + done, wanted - done);
    const ByteSpan piece = buffer.subspan(done, stretch.size);
    if (!stretch.position) {
      FillBytes(piece, 0);
    } else if (caching == Caching::Cached) {
      volume_.Store().Read(*stretch.position, piece);
    } else {
      volume_.Store().ReadNoCache(*stretch.position, piece);
    }
    done += stretch.size;
  }
  // Must come after the loop, because it also wipes what an uncached read brought in behind the
  // valid bytes.
  FillBytes(buffer.subspan(valid), 0);
}

void NonresAttribute::Overwrite(uint64_t offset, ConstByteSpan data, Caching caching) {
  const uint64_t initialized = stored_.First().initializedSize;
  // A write that starts beyond the initialized part would expose old cluster contents in between
  // once the size moves. With 1000 bytes initialized and a write at 5000, bytes 1000 to 4999 are
  // zeroed first.
  if (offset > initialized) {
    ForEachZeroBlock(initialized, offset - initialized, [this](uint64_t at, ConstByteSpan zeros) {
      WriteClusters(at, zeros, Caching::Cached);
    });
  }
  WriteClusters(offset, data, caching);
  if (offset + data.size() > initialized) {
    // Moves forward after the data is written, and never backward here. The data size and the
    // allocation stay as they are, so SetSize has to cover the range beforehand.
    stored_.First().initializedSize = offset + data.size();
    FlushFirstSegment();
  }
}

void NonresAttribute::WriteClusters(uint64_t offset, ConstByteSpan data, Caching caching) {
  // When the write reaches the initialized size, nothing valid follows it and the store need not
  // keep what lies behind. With 1000 bytes initialized, writing bytes 0 to 999 discards the tail,
  // while writing 0 to 998 keeps it.
  const bool reachesEnd = offset + data.size() >= stored_.First().initializedSize;
  const auto tail = reachesEnd ? ClusterStore::Tail::Discard : ClusterStore::Tail::Keep;
  while (!data.empty()) {
    const Stretch stretch = Locate(offset, data.size());
    // A hole has no clusters that could take the data, and none are allocated at this point.
    if (!stretch.position)
      ThrowCorrupted();
    if (caching == Caching::Cached) {
      volume_.Store().Write(*stretch.position, data.first(stretch.size), tail);
    } else {
      volume_.Store().WriteNoCache(*stretch.position, data.first(stretch.size));
    }
    offset += stretch.size;
    data = data.subspan(stretch.size);
  }
}

// Turns an offset in the value into a byte position on the volume, and limits the size to what is
// contiguous there. With 4096-byte clusters, offset 5000 is 904 bytes into VCN 1. If 3 clusters
// from LCN 100 on are left in that run, the position is 410504 and the size at most 11384. A hole
// has a size but no position.
NonresAttribute::Stretch NonresAttribute::Locate(uint64_t offset, uint64_t sizeLimit) {
  const Run run = Runs().FindRun(offset / geometry_.clusterSize);
  const uint64_t skipped = offset % geometry_.clusterSize;
  Stretch stretch{.size = std::min(sizeLimit, run.length * geometry_.clusterSize - skipped)};
  if (!run.IsHole())
    stretch.position = run.lcn * geometry_.clusterSize + skipped;
  return stretch;
}

void NonresAttribute::SetSize(uint64_t size) {
  const uint64_t needed = DivideRoundingUp(size, geometry_.clusterSize);
  if (needed > Runs().EndVcn()) {
    IncreaseAllocation(needed - Runs().EndVcn());
  } else if (needed < Runs().EndVcn() && size <= stored_.First().dataSize) {
    DecreaseAllocation(needed);
  }
  AttributeRecord& first = stored_.First();
  // The allocation may have fallen short, so the size is cut to what the clusters hold. A caller
  // learns of this from dataSize, not from an error.
  first.dataSize = std::min(size, Runs().EndVcn() * geometry_.clusterSize);
  first.initializedSize = std::min(first.initializedSize, first.dataSize);
  FlushFirstSegment();
}

// Takes what clusters there are. Runs that the last segment cannot hold go into new segments, each
// in an extension record of its own.
void NonresAttribute::IncreaseAllocation(uint64_t clusterCount) {
  RunList& runs = Runs();
  for (const Extent& extent : volume_.Clusters().Allocate(clusterCount))
    runs.Append(extent);
  stored_.First().allocatedSize = runs.EndVcn() * geometry_.clusterSize;

  AttributeRecord& last = stored_.segments.back();
  // The present end is the minimum, so the last segment doesn't lose clusters that it already
  // describes.
  EncodeFitting(last, last.endVcn);
  record_.MarkChanged(last);
  while (stored_.segments.back().endVcn < runs.EndVcn()) {
    const AttributeRecord& previous = stored_.segments.back();
    AttributeRecord segment{.type = previous.type,
                            .name = previous.name,
                            .flags = previous.flags,
                            .home = previous.home,
                            .nonResident = true,
                            .firstVcn = previous.endVcn};
    // Here the minimum is the segment's own start, so it can come out empty. That counts as a full
    // disk below; otherwise the loop would add empty segments without end.
    EncodeFitting(segment, segment.firstVcn);
    // An attribute list is found without a list, so it has a single segment.
    if (segment.type == AttributeType::AttributeList || segment.endVcn == segment.firstVcn) {
      throw MakeError(FileError::DiskFull);
    }
    record_.AddExtensionRecord(stored_, std::move(segment));
  }
}

void NonresAttribute::DecreaseAllocation(uint64_t clustersKept) {
  // A segment that starts at or past the new end has nothing left to describe. The first one stays
  // even when no clusters are kept, since it carries the sizes.
  while (stored_.segments.size() > 1 && stored_.segments.back().firstVcn >= clustersKept) {
    record_.DropLastSegment(stored_);
  }
  // Split shortens the run list, so the last segment has to be encoded after it.
  volume_.Clusters().FreeExtents(Runs().Split(clustersKept));
  EncodeSegment(stored_.segments.back(), clustersKept);
  record_.MarkChanged(stored_.segments.back());
  stored_.First().allocatedSize = clustersKept * geometry_.clusterSize;
}

void NonresAttribute::EncodeFitting(AttributeRecord& segment, uint64_t minimumEndVcn) {
  // The larger value keeps the unsigned subtraction in the next line from wrapping when there
  // isn't even room for the header and name.
  const uint32_t limit = std::max(record_.MaxAttributeRecordSize(segment), segment.ContentOffset());
  auto [pairs, endVcn] = Runs().EncodeFitting(segment.firstVcn, limit - segment.ContentOffset());
  // The range up to the minimum is encoded even if it exceeds the limit.
  if (endVcn < minimumEndVcn)
    return EncodeSegment(segment, minimumEndVcn);
  segment.content = std::move(pairs);
  segment.endVcn = endVcn;
}

void NonresAttribute::EncodeSegment(AttributeRecord& segment, uint64_t endVcn) {
  segment.content = Runs().Encode(segment.firstVcn, endVcn);
  segment.endVcn = endVcn;
}

PhysLocation NonresAttribute::GetPhysLocation(uint64_t offset) {
  const AttributeRecord& first = stored_.First();
  const uint32_t sectorSize = geometry_.sectorSize;
  // The sector in which the initialized size ends would hold both data and stale bytes.
  if (first.initializedSize < first.dataSize && first.initializedSize % sectorSize != 0) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= first.dataSize || offset % sectorSize != 0)
    throw MakeError(FileError::EndOfFile);
  // Sectors of the uninitialized part have no location but are still counted. With 3000 bytes of
  // data, 1024 of them initialized, and 512-byte sectors, offset 1024 gives 4 sectors without a
  // location.
  if (offset >= first.initializedSize) {
    return {kNoSector, DivideRoundingUp(first.dataSize - offset, sectorSize)};
  }
  const Stretch stretch = Locate(offset, first.initializedSize - offset);
  return {stretch.position ? *stretch.position / sectorSize : kNoSector,
          DivideRoundingUp(stretch.size, sectorSize)};
}

}  // namespace ntfs
