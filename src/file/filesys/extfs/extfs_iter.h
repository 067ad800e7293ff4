/*
 * Presents directory entries through the framework's iterator interface, either one fixed entry or
 * a whole listing. The base class holds a copy of the entry and its name, and fills in the inode's
 * attributes on demand. The derived class adds movement, by handing what its scanner finds to
 * MoveTo. In a listing, the accessors describe an entry only after Next has returned true.
 */
#pragma once

#include <optional>
#include <string>

#include "file/filesys/extfs/extfs_entries.h"

namespace extfs {

// The name as the directory stores it, which need not be valid UTF-8.
std::string StoredNameOf(const file_identifier& identifier);

// Stands on one entry and cannot move. Its inode is read when first asked about, and not held.
class ExtfsBaseIterator : public FileSystemDriver::IteratorObject {
 public:
  ExtfsBaseIterator(ExtfsDriver& driver, uint64_t directoryId, const DirEntry& entry = {},
                    std::string_view name = {})
      : driver_(driver), directoryId_(directoryId), entry_(entry), name_(name) {}

  uint64_t DirectoryId() const { return directoryId_; }
  const std::string& StoredName() const { return name_; }

  bool Next() override;
  std::unique_ptr<the_identifier> GetIdentifier() override;
  std::u16string FileName() override;
  EntryKind FileType() override;
  // Goes by the stored name, so no inode is read.
  bool IsHidden() override { return name_.starts_with('.'); }
  uint64_t InodeId() override { return entry_.InodeIndex(); }

  // This accessor and those below go through Load, so the first call after a move may have to read
  // the inode, and can throw.
  uint64_t Size() override { return Load().size; }
  uint64_t SizeOnDisk() override { return Load().sizeOnDisk; }
  uint64_t ModificationTime() override { return Load().times.modification; }
  uint64_t StatusChangeTime() override { return Load().statusChangeTime; }
  uint64_t CreationTime() override { return Load().times.creation; }
  uint64_t AccessTime() override { return Load().times.access; }
  uint64_t StartSector() override { return Load().startSector; }
  uint32_t UnixPermissions() override { return Load().mode & kPermissionBits; }
  uint32_t HardLinkCount() override { return Load().linkCount; }
  uint32_t OwnerID() override { return Load().ownerId; }
  uint32_t GroupID() override { return Load().groupId; }
  uint32_t DeviceMajor() override { return Load().device.majorNumber; }
  uint32_t DeviceMinor() override { return Load().device.minorNumber; }
  std::u16string SymbolicLinkTarget() override { return Load().linkTarget; }

 protected:
  void MoveTo(const DirEntry& entry, std::string_view name);

 private:
  struct Attributes {
    uint16_t mode;
    uint64_t size;
    uint64_t sizeOnDisk;
    EntryTimes times;
    uint64_t statusChangeTime;
    uint64_t startSector;
    uint32_t linkCount;
    uint32_t ownerId;
    uint32_t groupId;
    DeviceNumbers device;
    std::u16string linkTarget;
  };

  // The reference is good until the next MoveTo, which empties attributes_.
  const Attributes& Load();

  // Not owned; the driver must outlive the iterator.
  ExtfsDriver& driver_;
  const uint64_t directoryId_;
  DirEntry entry_;
  // A copy, so it does not depend on the text that the constructor or MoveTo was given.
  std::string name_;
  // Stays empty when Load fails, so the next accessor tries the read again.
  std::optional<Attributes> attributes_;
};

// Lists a directory without "." and "..". A new one stands before the first entry.
class ExtfsIterator final : public ExtfsBaseIterator {
 public:
  ExtfsIterator(ExtfsDriver& driver, uint64_t directoryId, ExtfsInode& directory)
      : ExtfsBaseIterator(driver, directoryId), scanner_(driver, directory) {}

  bool Next() override;

 private:
  DirScanner scanner_;
};

}  // namespace extfs
