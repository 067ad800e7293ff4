#include "file/filesys/hfsplus/catalog_file.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_view.h"
#include "common/file_error.h"
#include "file/filesys/hfsplus/decomposition.h"

namespace hfsplus {
namespace {

// The units under which the format stores the text, however many.
std::u16string StoredUnits(std::u16string_view text) {
  std::u16string units = Decompose(text);
  std::ranges::replace(units, u':', u'/');
  return units;
}

// Whether a stored name and the stored form of a text are one name to a catalog that ignores case.
// The name is taken in the form that the format asks for, since other writers may have left it
// composed or its marks out of order.
bool IsOneName(const HFSPlusString& name, std::u16string_view stored) {
  return AreOneNameIgnoringCase(Decompose(name.ConvertTo(HFSPlusString::Form::Raw)), stored);
}

template <class T>
T Found(std::optional<T> result, const Common::ErrorSite& site = {}) {
  if (!result) {
    throw MakeError(FileError::NotFound, site);
  }
  return std::move(*result);
}

}  // namespace

CatalogEntry EntryAt(const BTree::Cursor& cursor) {
  CatalogEntry entry{ByteView(cursor.Key()).Read<CatalogKey>().parentId,
                     NameAfter<CatalogKey>(cursor.Key())};
  const ByteView data(cursor.Data());
  entry.record.recordType = data.Read<be16>();
  if (entry.record.IsFile()) {
    entry.record = data.Read<CatalogRecord>();
  } else if (entry.record.IsFolder()) {
    CopyBytes(AsWritableBytes(entry.record), data.Sub(0, kFolderRecordSize));
  }
  return entry;
}

bool IsHardLink(const CatalogRecord& record) {
  // Some writers give their links no mode.
  return record.IsFile() && (record.ModeType() == kModeRegular || record.ModeType() == 0) &&
         record.finderInfo.fileType == kHardLinkType &&
         record.finderInfo.fileCreator == kHfsPlusCreator;
}

uint32_t LinkCountOf(const CatalogRecord& node) {
  if (node.bsd.special == 0) {
    throw MakeError(FileError::Corrupted);
  }
  return node.bsd.special;
}

CatalogFile::CatalogFile(Volume& volume, AllocationFile& allocation, ExtentsOverflowFile& overflow,
                         AttributesFile* attributes)
    : SpecialFileWithBTree(
          volume, allocation, volume.Header().catalogFile,
          overflow.ExtentsForFile(kCatalogFileId, ForkType::Data, volume.Header().catalogFile)),
      overflow_(overflow),
      attributes_(attributes) {
  const bool isHfsx = volume.Header().signature == kHfsxSignature;
  Open(Size(), kCaseInsensitiveCatalogKeys, isHfsx ? &kBinaryCatalogKeys : nullptr);
}

void CatalogFile::SaveOverflowExtents(const ExtentsDescriptorArray& extents) {
  overflow_.StoreExtents(kCatalogFileId, ForkType::Data, extents);
}

std::optional<CatalogEntry> CatalogFile::TryFindByName(const HFSPlusString& name,
                                                       uint32_t parentId) {
  const Cursor cursor = Find(MakeCatalogKey(parentId, name));
  return cursor.AtEnd() ? std::nullopt : std::optional(EntryAt(cursor));
}

CatalogEntry CatalogFile::FindByName(const HFSPlusString& name, uint32_t parentId) {
  return Found(TryFindByName(name, parentId));
}

std::optional<CatalogEntry> CatalogFile::TryFindByText(std::u16string_view name,
                                                       uint32_t parentId) {
  std::vector<HFSPlusString> spellings = {
      HFSPlusString::ConvertFrom(name, HFSPlusString::Form::AsGiven)};
  std::vector<std::u16string> forms = {Decompose(name)};
  // The older table writes some letters as others, such as Cyrillic letters as their Latin
  // look-alikes or a tonos as U+030D: the format holds those names apart from the name given, and
  // a folder may hold both. Its spelling is followed only where it means the same text.
  if (std::u16string older = DecomposeByOlderTable(name); Decompose(older) == forms.front()) {
    forms.push_back(std::move(older));
  }
  for (const std::u16string& form : forms) {
    if (form.size() <= HFSPlusString::kMaxLength) {
      HFSPlusString spelling = HFSPlusString::ConvertFrom(form, HFSPlusString::Form::AsGiven);
      if (std::ranges::find(spellings, spelling) == spellings.end()) {
        spellings.push_back(std::move(spelling));
      }
    }
  }
  // A catalog that ignores case finds a name in any case; such a match waits for the exact ones.
  // It counts only where the entry's name and the name given are one name once both are in the
  // form that the format stores: a spelling with marks out of order can match a name that holds
  // an ignorable unit between those marks, which the name in its stored form does not.
  const std::u16string stored = StoredUnits(name);
  std::optional<CatalogEntry> alike;
  for (const HFSPlusString& spelling : spellings) {
    std::optional<CatalogEntry> entry = TryFindByName(spelling, parentId);
    if (entry && entry->name == spelling) {
      return entry;
    }
    if (entry && !alike && IsOneName(entry->name, stored)) {
      alike = std::move(entry);
    }
  }
  return alike;
}

CatalogEntry CatalogFile::FindByText(std::u16string_view name, uint32_t parentId) {
  return Found(TryFindByText(name, parentId));
}

std::optional<CatalogEntry> CatalogFile::TryFindThread(uint32_t id) {
  const Cursor cursor = Find(MakeCatalogKey(id));
  if (cursor.AtEnd()) {
    return std::nullopt;
  }
  const auto thread = ByteView(cursor.Data()).Read<ThreadRecord>();
  if (thread.recordType != kFolderThreadRecord && thread.recordType != kFileThreadRecord) {
    return std::nullopt;
  }
  return CatalogEntry{thread.parentId, NameAfter<ThreadRecord>(cursor.Data())};
}

CatalogEntry CatalogFile::FindByFileID(uint32_t id) {
  const CatalogEntry thread = Found(TryFindThread(id));
  CatalogEntry entry = FindByName(thread.name, thread.parentId);
  if (entry.record.id != id) {
    throw MakeError(FileError::Corrupted);
  }
  return entry;
}

HFSPlusString CatalogFile::GetVolumeLabel() {
  return Found(TryFindThread(kRootFolderId)).name;
}

std::optional<uint32_t> CatalogFile::PrivateDataDirectoryID() {
  const auto entry = TryFindByName(MakePrivateDirectoryName(), kRootFolderId);
  if (!entry) {
    return std::nullopt;
  }
  if (!entry->record.IsFolder()) {
    throw MakeError(FileError::Corrupted);
  }
  return entry->record.id;
}

CatalogEntry CatalogFile::FollowHardLink(const CatalogEntry& entry) {
  if (!IsHardLink(entry.record)) {
    return entry;
  }
  // The link's number is part of a name. Only some writers make it the node file's id as well.
  CatalogEntry node =
      FindByName(MakeIndirectNodeName(entry.record.bsd.special), Found(PrivateDataDirectoryID()));
  if (!node.record.IsFile()) {
    throw MakeError(FileError::Corrupted);
  }
  return node;
}

}  // namespace hfsplus
