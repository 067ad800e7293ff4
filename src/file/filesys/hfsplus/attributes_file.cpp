#include "file/filesys/hfsplus/attributes_file.h"

#include <utility>

#include "common/byte_view.h"
#include "common/file_error.h"

namespace hfsplus {

AttributesFile::AttributesFile(Volume& volume, AllocationFile& allocation,
                               ExtentsOverflowFile& overflow)
    : SpecialFileWithBTree(volume, allocation, volume.Header().attributesFile,
                           overflow.ExtentsForFile(kAttributesFileId, ForkType::Data,
                                                   volume.Header().attributesFile)),
      overflow_(overflow) {
  Open(Size(), kAttributeKeys);
}

void AttributesFile::SaveOverflowExtents(const ExtentsDescriptorArray& extents) {
  overflow_.StoreExtents(kAttributesFileId, ForkType::Data, extents);
}

std::optional<Attribute> AttributesFile::GetAttributeForFileIdByName(uint32_t fileId,
                                                                     const HFSPlusString& name) {
  const Cursor cursor = Find(MakeAttributeKey(fileId, 0, name));
  if (cursor.AtEnd()) {
    return std::nullopt;
  }
  const ByteView record(cursor.Data());
  Attribute attribute;
  if (record.Read<be32>() == kInlineAttribute) {
    attribute.storage = Attribute::Storage::Inline;
    attribute.size = record.Read<InlineAttributeRecord>().size;
    Append(attribute.inlineValue, record.Sub(sizeof(InlineAttributeRecord), attribute.size));
  } else if (record.Read<be32>() == kForkAttribute) {
    attribute.storage = Attribute::Storage::Fork;
    attribute.fork = record.Read<ForkAttributeRecord>().fork;
    attribute.size = attribute.fork.logicalSize;
    attribute.extents = GatherExtents(fileId, name, attribute.fork);
  }
  return attribute;
}

ExtentsDescriptorArray AttributesFile::GatherExtents(uint32_t fileId, const HFSPlusString& name,
                                                     const ForkData& fork) {
  ExtentsDescriptorArray extents = FirstExtents(volume_, fork);
  while (extents.TotalBlocks() != fork.totalBlocks) {
    const uint32_t gathered = extents.TotalBlocks();
    const Cursor cursor = Find(MakeAttributeKey(fileId, gathered, name));
    if (cursor.AtEnd()) {
      throw MakeError(FileError::Corrupted);
    }
    const auto record = ByteView(cursor.Data()).Read<AttributeExtentsRecord>();
    extents.Add(record.extents, volume_.Header().totalBlocks);
    if (record.recordType != kAttributeExtents || extents.TotalBlocks() == gathered ||
        extents.TotalBlocks() > fork.totalBlocks) {
      throw MakeError(FileError::Corrupted);
    }
  }
  return extents;
}

std::vector<Bytes> AttributesFile::KeysForFileId(uint32_t fileId) {
  std::vector<Bytes> keys;
  for (Cursor cursor = Seek(MakeAttributeKey(fileId, 0));
       !cursor.AtEnd() && ByteView(cursor.Key()).Read<AttributeKey>().fileId == fileId;
       cursor.Next()) {
    keys.emplace_back(cursor.Key().begin(), cursor.Key().end());
  }
  return keys;
}

std::vector<HFSPlusString> AttributesFile::GetAttributeNamesForFileId(uint32_t fileId) {
  std::vector<HFSPlusString> names;
  for (const Bytes& key : KeysForFileId(fileId)) {
    HFSPlusString name = NameAfter<AttributeKey>(key);
    if (names.empty() || names.back() != name) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

ExtentsDescriptorArray AttributesFile::DeleteAllNamedForksForFileId(uint32_t fileId) {
  ExtentsDescriptorArray blocks;
  for (const HFSPlusString& name : GetAttributeNamesForFileId(fileId)) {
    const std::optional<Attribute> attribute = GetAttributeForFileIdByName(fileId, name);
    if (!attribute || attribute->storage == Attribute::Storage::Unknown) {
      throw MakeError(FileError::Corrupted);
    }
    blocks.Add(attribute->extents);
  }
  for (const Bytes& key : KeysForFileId(fileId)) {
    DeleteRecord(key);
  }
  return blocks;
}

}  // namespace hfsplus
