#include "resizer/ntfs/resize/record_update.h"

#include "resizer/ntfs/file_deletion.h"

namespace resizer::ntfs {
namespace {

[[noreturn]] void InternalCorruptIndex(const Common::ErrorSite& site) {
  throw InternalError("index corrupted", site);
}

[[noreturn]] void CorruptAttributeListRunlist(const Common::ErrorSite& site) {
  throw InternalError("attribute list runlist corrupted", site);
}

void ConvertListEntries(std::span<const ListEntry> entries, const BlockMap& map) {
  for (const ListEntry& entry : entries) {
    entry.header->firstVcn = map.ConvertVcn(entry.header->firstVcn);
  }
}

// Whether the record shows that block 0 is the only one in use.
bool HasOnlyFirstBlock(const FileRecord& record, const IndexGeometry& geometry) {
  const auto allocation = record.FindAttr(AttributeType::IndexAllocation, geometry.name);
  if (!allocation)
    return false;
  Ensure(allocation->IsPlainNonResident(), "index allocation corrupted");
  const uint64_t size = allocation->NonResident().dataSize;
  Ensure(size != 0 && size % geometry.blockSize == 0, "invalid index allocation size");
  const uint64_t blocks = size / geometry.blockSize;
  if (blocks == 1)
    return true;

  const auto bitmap = record.FindAttr(AttributeType::Bitmap, geometry.name);
  if (!bitmap || !bitmap->IsResident())
    return false;
  const ConstByteSpan bits = bitmap->Value();
  Ensure(bits.size() >= DivideRoundingUp(blocks, 8), "invalid index bitmap size");
  Ensure(TestBit(bits, 0), "index bitmap corrupted");
  return FindNthSetBit(bits, 1, blocks) == kNoBit;
}

}  // namespace

bool RecordUpdater::UpdateFileRecord(FileRecord& record, EmptyPieces emptyPieces) {
  if (!filter_.Keeps(record.BaseNumber())) {
    record.MarkDeleted();
    return true;
  }
  const auto content = [&record] { return record.View().Sub(0, record.Header().bytesInUse); };
  before_.assign(content().begin(), content().end());
  for (auto at = record.begin(); at != record.end();) {
    if ((*at).IsResident()) {
      UpdateResident(record, *at);
    } else if (!UpdateNonResident(record, *at)) {
      if (emptyPieces == EmptyPieces::Refuse)
        throw FullCopyingRequired();
      record.RemoveAttribute(*at);
      continue;
    }
    ++at;
  }
  return !EqualBytes(before_, content());
}

void RecordUpdater::UpdateResident(FileRecord& record, const Attribute& attribute) {
  const uint64_t base = record.BaseNumber();
  if (attribute.Is(AttributeType::FileName) && (base == kLogFileRecord || base == kBitmapRecord)) {
    const StreamRole role =
        base == kLogFileRecord ? StreamRole::LogFile : StreamRole::ClusterBitmap;
    const TargetLayout& target = map_.Target();
    auto& name = attribute.Value().At<FileNameHeader>();
    name.allocatedSize = target.RegeneratedClusters(role) * target.clusterBytes;
    name.dataSize = target.RegeneratedBytes(role);
  } else if (attribute.Is(AttributeType::AttributeList) && map_.ChangesClusterSize()) {
    ConvertListEntries(CheckAttributeList(attribute.Value(), record), map_);
  } else if (attribute.Type() == AttributeType::IndexRoot) {
    const std::u16string name = attribute.Name();
    if (filter_.active && attribute.Is(AttributeType::IndexRoot, kFileNameIndexName)) {
      DeleteFilesFromIndexRoot(record, attribute, filter_, recordsToRewrite_);
    }
    if (map_.ChangesClusterSize()) {
      UpdateIndexRoot(record, *record.FindAttr(AttributeType::IndexRoot, name));
    }
  }
}

void RecordUpdater::UpdateIndexRoot(FileRecord& record, const Attribute& attribute) {
  const IndexRoot root = CheckIndexRoot(record.GetVolume(), attribute);
  const uint32_t oldUnit = root.geometry.unit;
  const uint32_t newUnit =
      VcnsPerIndexBlock(root.geometry.blockSize, static_cast<uint32_t>(map_.Target().clusterBytes));
  if (newUnit > UINT8_MAX)
    throw FullCopyingRequired();
  attribute.Value().At<IndexRootHeader>().vcnsPerBlock = static_cast<uint8_t>(newUnit);
  if (!root.IsLarge() || newUnit == oldUnit)
    return;

  bool namesLaterBlock = false;
  for (const IndexEntry entry : root.node) {
    namesLaterBlock |= entry.ChildVcn() != 0;
    entry.ChildVcn() = entry.ChildVcn() / oldUnit * newUnit;
  }
  if (namesLaterBlock || !HasOnlyFirstBlock(record, root.geometry)) {
    recordsToRewrite_.Set(record.BaseNumber());
  }
}

bool RecordUpdater::UpdateNonResident(FileRecord& record, const Attribute& piece) {
  RunlistBuilder runs;
  if (const StreamRole role = RoleOf(record.BaseNumber(), piece); role != StreamRole::Ordinary) {
    if (piece.FirstVcn() != 0)
      return false;
    Regenerate(role, piece, runs);
  } else if (!map_.ConvertRuns(record.Number(), piece, runs)) {
    return false;
  }
  if (map_.ChangesClusterSize() && record.IsBaseRecord() &&
      piece.Is(AttributeType::AttributeList)) {
    recordsToRewrite_.Set(record.Number());
  }
  const Bytes pairs = runs.Encode();
  const Attribute resized =
      record.ResizeAttribute(piece, piece.NonResident().mappingPairsOffset + pairs.size());
  CopyBytes(resized.MappingPairs(), pairs);
  return true;
}

void RecordUpdater::Regenerate(StreamRole role, const Attribute& piece,
                               RunlistBuilder& runs) const {
  const TargetLayout& target = map_.Target();
  NonResidentHeader& header = piece.NonResident();
  uint64_t clusters = target.clusterCount;
  if (role == StreamRole::BadClusters) {
    runs.Add(kHoleLcn, clusters);
    header.dataSize = clusters * target.clusterBytes;
    header.initializedSize = 0;
    if (piece.HasCompressedSize())
      piece.Compressed().compressedSize = 0;
  } else {
    clusters = target.RegeneratedClusters(role);
    runs.Add(map_.RegeneratedRuns(role));
    header.dataSize = target.RegeneratedBytes(role);
    header.initializedSize = header.dataSize;
  }
  header.lastVcn = clusters - 1;
  header.allocatedSize = clusters * target.clusterBytes;
}

void UpdateAttributeList(File& file, const BlockMap& map) {
  if (file.AttributeListSectors() == 0)
    return;
  ConvertListEntries(file.ListEntries(), map);
  const Stream list =
      file.LoadRunlist(AttributeType::AttributeList, {}, CorruptAttributeListRunlist);
  file.GetVolume().WriteAttributeSectors(list.runs, 0, file.ListSectors());
}

void UpdateIndex(File& file, const Attribute& rootAttribute, const Volume& source) {
  const IndexRoot root = CheckIndexRoot(file.GetVolume(), rootAttribute);
  const uint32_t newUnit = root.geometry.unit;
  const uint32_t oldUnit = source.IndexBlockUnit(root.geometry.blockSize);
  if (!root.IsLarge() || newUnit == oldUnit)
    return;

  const IndexAllocation allocation(file, root.geometry, InternalCorruptIndex);
  if (allocation.BlockCount() == 1)
    return;
  AlignedBuffer buffer = source.AllocateSectors(root.geometry.sectorsPerBlock);
  const ByteSpan bytes = buffer.Span();
  for (uint64_t block = allocation.InUse().FindSet(); block != kNoBit;
       block = allocation.InUse().FindSet(block + 1)) {
    allocation.Read(block, bytes);
    const IndexNode node =
        IndexNode::CheckIndexBlock(bytes, block * oldUnit, oldUnit, InternalCorruptIndex);
    if (block == 0 && node.Children() == 0)
      continue;
    MutableByteView(bytes).At<IndexBlockHeader>().vcn = block * newUnit;
    for (const IndexEntry entry : node) {
      if (!entry.HasChild())
        break;
      const uint64_t child = entry.ChildVcn() / oldUnit;
      Require(allocation.IsInUse(child), InternalCorruptIndex);
      entry.ChildVcn() = child * newUnit;
    }
    PatchRecord(bytes);
    allocation.Write(block, bytes);
  }
}

}  // namespace resizer::ntfs
