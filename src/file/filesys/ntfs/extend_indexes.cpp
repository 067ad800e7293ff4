#include "file/filesys/ntfs/extend_indexes.h"

#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

// The start of an attribute's value, when the file has that much of it.
template <class T>
std::optional<T> ReadStart(BaseFileRecord& file, AttributeType type) {
  const Attribute attribute(file, type);
  T value{};
  if (!attribute.Exists() || attribute.Read(0, AsWritableBytes(value)) != sizeof(T)) {
    return std::nullopt;
  }
  return value;
}

std::optional<ReparseIndexKey> ReparseKeyOf(BaseFileRecord& file) {
  const std::optional<le32> tag = ReadStart<le32>(file, AttributeType::ReparsePoint);
  if (!tag)
    return std::nullopt;
  return ReparseIndexKey{*tag, file.GetFileReference()};
}

}  // namespace

void ExtendIndexes::Index::Open(Volume& volume, ITree& directory, std::u16string_view fileName,
                                std::u16string_view indexName, const Collator& collator) {
  const auto found = directory.Find(FileName{.name = std::u16string(fileName)}.Encode());
  if (!found)
    return;
  record = volume.Records().OpenFileRecord(
      ByteView(found->Entry()).At<IndexEntryHeader>().fileReference);
  tree.emplace(*record, indexName, collator);
}

void ExtendIndexes::Index::Remove(ConstByteSpan key) {
  if (!tree)
    return;
  if (std::optional<ITree::Iterator> found = tree->Find(key))
    tree->Delete(std::move(*found));
}

ExtendIndexes::ExtendIndexes(Volume& volume) {
  if (volume.Version() < kVersion3_0)
    return;
  const auto record = volume.Records().OpenRecord(kExtendRecord);
  ITree directory(*record, kFileNameIndexName, Collator::FileNamesCollator(volume.Upcase()));
  objectIds_.Open(volume, directory, kObjectIdFileName, kObjectIdIndexName,
                  Collator::ObjectIdCollator());
  reparsePoints_.Open(volume, directory, kReparseFileName, kReparseIndexName,
                      Collator::ReparsePointCollator());
}

void ExtendIndexes::AddReparsePoint(BaseFileRecord& file) {
  std::optional<ITree>& tree = reparsePoints_.tree;
  const std::optional<ReparseIndexKey> key = ReparseKeyOf(file);
  if (tree && key && !tree->Find(AsBytes(*key)))
    tree->Insert(MakeViewEntry(AsBytes(*key), {}));
}

void ExtendIndexes::RemoveReparsePoint(BaseFileRecord& file) {
  if (const auto key = ReparseKeyOf(file))
    reparsePoints_.Remove(AsBytes(*key));
}

void ExtendIndexes::RemoveObjectId(BaseFileRecord& file) {
  if (const auto id = ReadStart<ObjectId>(file, AttributeType::ObjectId))
    objectIds_.Remove(*id);
}

}  // namespace ntfs
