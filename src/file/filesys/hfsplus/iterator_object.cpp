/*
 * Describes one catalog entry and steps from it through its siblings. Next calls Step until a name
 * is not hidden, and the getters answer from the entry or, through Record, from the file that a
 * hard link leads to. The cursor, the linked record and the count of children hold for one
 * generation of the catalog; moving and asking both begin with FollowChanges, which drops them
 * when the catalog has changed. Once the end is reached, the getters throw EndOfFile.
 */
#include "file/filesys/hfsplus/iterator_object.h"

#include <utility>

#include "common/byte_view.h"
#include "common/file_error.h"
#include "common/text.h"
#include "file/filesys/hfsplus/decmpfs.h"
#include "file/filesys/hfsplus/file_content.h"
#include "file/filesys/hfsplus/hfs_time.h"

namespace hfsplus {
namespace {

// More than the longest path of any system takes in UTF-8.
constexpr uint64_t kMaxLinkTargetSize = 128 * kKiB;

}  // namespace

std::unique_ptr<HFSPlusIteratorObject> HFSPlusIteratorObject::First(
    HFSPlusMetadata& metadata, FileSystemDriver::DirectoryObject& directory, uint32_t folderId) {
  // The key of the folder's thread record comes just before those of its children.
  auto iterator =
      std::make_unique<HFSPlusIteratorObject>(metadata, directory, CatalogEntry{folderId});
  // Lets Step notice a folder that has more or fewer children than its record claims.
  iterator->childrenLeft_ = metadata.catalog.FindByFileID(folderId).record.valence;
  return iterator->Next() ? std::move(iterator) : nullptr;
}

HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusMetadata& metadata,
                                             FileSystemDriver::DirectoryObject& directory,
                                             CatalogEntry entry)
    : metadata_(metadata),
      directory_(directory),
      entry_(std::move(entry)),
      generation_(metadata.catalog.Generation()) {}

void HFSPlusIteratorObject::FollowChanges() {
  CatalogFile& catalog = metadata_.catalog;
  if (generation_ == catalog.Generation()) {
    return;
  }
  // If the entry has gone, the old copy stays. Its parent and name still mark the place in key
  // order from which the next Step goes on.
  if (auto current = catalog.TryFindByName(entry_.name, entry_.parentId);
      current && current->name == entry_.name) {
    entry_ = std::move(*current);
  }
  cursor_.reset();
  linkedRecord_.reset();
  // Children may have come or gone on either side of the current place, so the count cannot be
  // carried over and is not checked for the rest of the walk.
  childrenLeft_.reset();
  generation_ = catalog.Generation();
}

bool HFSPlusIteratorObject::Next() {
  FollowChanges();
  while (!atEnd_ && Step()) {
    if (!IsHiddenName(entry_.name.ConvertTo(), entry_.parentId)) {
      return true;
    }
  }
  // The end is final: later calls return false even if children are added afterwards.
  atEnd_ = true;
  return false;
}

bool HFSPlusIteratorObject::Step() {
  // Works on a copy, so the iterator stays where it was when a check below throws. Without a
  // cursor the search goes to the first key after the entry's own, which is already the next one;
  // a kept cursor still stands on the entry and has to advance.
  BTree::Cursor cursor =
      cursor_ ? *cursor_
              : metadata_.catalog.SeekAfter(MakeCatalogKey(entry_.parentId, entry_.name));
  if (cursor_) {
    cursor.Next();
  }
  // Catalog keys sort by parent first, so the children lie together and the first key with another
  // parent ends the folder.
  const bool isChild =
      !cursor.AtEnd() && ByteView(cursor.Key()).Read<CatalogKey>().parentId == entry_.parentId;
  // Catches both kinds of mismatch. With a valence of 3, a fourth child meets a count of 0, and an
  // end after two children meets a count of 1.
  if (childrenLeft_ && isChild != (*childrenLeft_ > 0)) {
    throw MakeError(FileError::Corrupted);
  }
  if (!isChild) {
    return false;
  }
  CatalogEntry child = EntryAt(cursor);
  // A thread record has an empty name and sorts before the children, so it has no place among
  // them.
  if (!child.record.IsFile() && !child.record.IsFolder()) {
    throw MakeError(FileError::Corrupted);
  }
  entry_ = std::move(child);
  cursor_ = std::move(cursor);
  linkedRecord_.reset();
  if (childrenLeft_) {
    --*childrenLeft_;
  }
  return true;
}

const CatalogEntry& HFSPlusIteratorObject::Entry() {
  if (atEnd_) {
    throw MakeError(FileError::EndOfFile);
  }
  FollowChanges();
  return entry_;
}

// A folder's record has two empty forks here.
const CatalogRecord& HFSPlusIteratorObject::Record() {
  if (!IsHardLink(Entry().record)) {
    return entry_.record;
  }
  // Followed once and kept, since a caller tends to ask for several properties of the same entry.
  // Step and FollowChanges drop it.
  if (!linkedRecord_) {
    linkedRecord_ = metadata_.catalog.FollowHardLink(entry_).record;
  }
  return *linkedRecord_;
}

std::unique_ptr<the_identifier> HFSPlusIteratorObject::GetIdentifier() {
  return std::make_unique<the_identifier>(FileName());
}

std::u16string HFSPlusIteratorObject::FileName() {
  if (Entry().name.Length() == 0) {
    throw MakeError(FileError::EndOfFile);
  }
  return entry_.name.ConvertTo();
}

uint64_t HFSPlusIteratorObject::Size() {
  const CatalogRecord& record = Record();
  if (!record.IsFile()) {
    return 0;
  }
  const std::optional<Compression> compression = ReadCompressionHeader(metadata_, record);
  // With a compression that is not supported, the size is that of the data fork as stored.
  return compression && compression->isSupported ? compression->uncompressedSize
                                                 : record.dataFork.logicalSize.Value();
}

uint64_t HFSPlusIteratorObject::SizeOnDisk() {
  const CatalogRecord& record = Record();
  const VolumeIo& io = metadata_.volume.Io();
  // Counts whole blocks of both forks: 3 data blocks and 1 resource block of 4096 bytes make
  // 16384, whatever the logical sizes are.
  return io.BlocksToBytes(record.dataFork.totalBlocks) +
         io.BlocksToBytes(record.resourceFork.totalBlocks);
}

EntryKind HFSPlusIteratorObject::FileType() {
  // Asks the entry itself, not the linked file. A record of no known kind passes for an ordinary
  // file.
  return KindOf(Entry().record).value_or(EntryKind::File);
}

uint64_t HFSPlusIteratorObject::ModificationTime() {
  return HFSTimeToMs(Record().contentModDate);
}

uint64_t HFSPlusIteratorObject::StatusChangeTime() {
  return HFSTimeToMs(Record().attributeModDate);
}

uint64_t HFSPlusIteratorObject::CreationTime() {
  return HFSTimeToMs(Record().createDate);
}

uint64_t HFSPlusIteratorObject::AccessTime() {
  return HFSTimeToMs(Record().accessDate);
}

bool HFSPlusIteratorObject::IsHidden() {
  // The name is the link's own, while the Finder flag comes from the file it leads to.
  return FileName().starts_with(u'.') || (Record().finderInfo.finderFlags & kFinderInvisible) != 0;
}

uint64_t HFSPlusIteratorObject::InodeId() {
  return Entry().record.id;
}

uint64_t HFSPlusIteratorObject::StartSector() {
  return metadata_.volume.Io().BlocksToSectors(Record().dataFork.extents[0].startBlock);
}

uint32_t HFSPlusIteratorObject::UnixPermissions() {
  return Record().bsd.fileMode;
}

Bytes HFSPlusIteratorObject::GetRawSecurity() {
  const ConstByteSpan stored = AsBytes(Record().bsd);
  return Bytes(stored.begin(), stored.end());
}

uint32_t HFSPlusIteratorObject::HardLinkCount() {
  // The count is kept with the linked file; an entry that is not a hard link has just its one
  // name.
  return IsHardLink(Entry().record) ? LinkCountOf(Record()) : 1;
}

uint32_t HFSPlusIteratorObject::OwnerID() {
  return Record().bsd.ownerId;
}

uint32_t HFSPlusIteratorObject::GroupID() {
  return Record().bsd.groupId;
}

DeviceNumbers HFSPlusIteratorObject::Device() {
  const std::optional<DeviceNumbers> numbers = DeviceNumbersOf(Entry().record);
  if (!numbers) {
    throw MakeError(FileError::NotSupported);
  }
  return *numbers;
}

uint32_t HFSPlusIteratorObject::DeviceMajor() {
  return Device().majorNumber;
}

uint32_t HFSPlusIteratorObject::DeviceMinor() {
  return Device().minorNumber;
}

std::u16string HFSPlusIteratorObject::SymbolicLinkTarget() {
  if (FileType() != EntryKind::FileSymLink) {
    throw MakeError(FileError::NotSupported);
  }
  // FileType has already brought the entry up to date, so its record can be used directly. Going
  // through FileContent also handles a compressed target.
  FileContent content(metadata_, entry_.record);
  // Checked before the buffer is made, so a damaged size cannot ask for a huge amount of memory.
  if (content.Size() == 0 || content.Size() > kMaxLinkTargetSize) {
    throw MakeError(FileError::Corrupted);
  }
  Bytes target(content.Size());
  content.Read(target, 0);
  return Utf8ToUtf16(AsText(target));
}

}  // namespace hfsplus
