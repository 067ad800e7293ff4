/*
 * Answers questions about one directory entry from two sources: the entry itself and the inode it
 * points to. The name, the identifier and, where the entry states it, the kind come from the
 * entry. The rest goes through Load, which reads the inode once and keeps its values until MoveTo
 * puts the iterator on another entry. In a listing, Next drives that cycle from a directory
 * scanner.
 */
#include "file/filesys/extfs/extfs_iter.h"

#include "common/text.h"
#include "file/filesys/extfs/extfs_super.h"

namespace extfs {

// An identifier's own key is the le32 index of the entry's block, its name and four zeros.
std::unique_ptr<the_identifier> ExtfsBaseIterator::GetIdentifier() {
  Bytes key;
  // With blocks of 4,096 bytes, an entry at position 5,000 gives 1.
  Append(key, AsBytes(le32(entry_.position / driver_.BlockSize())));
  Append(key, ElementBytes(name_));
  Append(key, AsBytes(le32(0)));
  return std::make_unique<the_identifier>(FileName(), key);
}

// The stored bytes are preferred because converting to UTF-16 and back need not restore a name
// that is not valid UTF-8. A key of four bytes or fewer holds no name.
std::string StoredNameOf(const file_identifier& identifier) {
  const ConstByteSpan key = identifier.Extra();
  if (key.size() > sizeof(le32)) {
    const std::string_view stored = UpToNul(AsText(key.subspan(sizeof(le32))));
    // The key of another driver's identifier means something else.
    if (Utf8ToUtf16(stored) == identifier.Name()) {
      return std::string(stored);
    }
  }
  return Utf16ToUtf8(identifier.Name());
}

bool ExtfsBaseIterator::Next() {
  throw MakeError(FileError::NotSupported);
}

std::u16string ExtfsBaseIterator::FileName() {
  return Utf8ToUtf16(name_);
}

EntryKind ExtfsBaseIterator::FileType() {
  // The inode is read only if the entry's type byte does not tell the kind.
  const EntryKind kind = ConvertDirEntryType(entry_.type);
  return kind != kUnknownKind ? kind : ConvertFileMode(Load().mode);
}

void ExtfsBaseIterator::MoveTo(const DirEntry& entry, std::string_view name) {
  entry_ = entry;
  name_ = name;
  // Without this, Load would go on answering for the previous entry.
  attributes_.reset();
}

const ExtfsBaseIterator::Attributes& ExtfsBaseIterator::Load() {
  if (!attributes_) {
    const Ref<ExtfsInode> inode = driver_.Inodes().Open(entry_.InodeIndex());
    attributes_ = {
        .mode = inode->Mode(),
        .size = inode->Size(),
        .sizeOnDisk = inode->GetBlockCount() * driver_.BlockSize(),
        .times = {inode->GetTime(InodeTime::Modification), inode->GetTime(InodeTime::Creation),
                  inode->GetTime(InodeTime::Access)},
        .statusChangeTime = inode->GetTime(InodeTime::StatusChange),
        .startSector = inode->StartSector(),
        .linkCount = inode->GetLinkCount(),
        .ownerId = inode->OwnerId(),
        .groupId = inode->GroupId(),
        .device = inode->Device(),
        .linkTarget = Utf8ToUtf16(inode->GetSymbolicLinkTarget()),
    };
  }
  return *attributes_;
}

bool ExtfsIterator::Next() {
  while (scanner_.NextEntry()) {
    if (!IsDotName(scanner_.Name())) {
      MoveTo(scanner_.Entry(), scanner_.Name());
      return true;
    }
  }
  return false;
}

}  // namespace extfs
