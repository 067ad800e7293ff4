// The read-only driver of ReFS volumes of version 1, whose metadata and data lie in checksummed
// pages of 16 KiB addressed by physical page number.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/filesys/buffer.h"
#include "file/filesys/filesys.h"
#include "file/filesys/refs/refs_driver.h"
#include "formats/refs/v1_layout.h"

namespace refs {

class ReFSv1Driver : public FileSystemDriverWindows {
 public:
  class BTreeIterator;
  class ReFSFile;
  using ReFSDirectory = TableDirectory<ReFSv1Driver>;
  using ReFSIterator = TableEntry<ReFSv1Driver>;
  using RootReference = v1::PageReference;
  using Comparison = ReFSDriver::Comparison;

  // Reads and checks all that the volume as a whole needs; throws FileError::Corrupted otherwise.
  explicit ReFSv1Driver(const MountParameters& parameters);
  ~ReFSv1Driver() override;

  DriveSpace GetDriveSize() override;
  std::u16string GetVolumeLabel() override { return label_; }
  int CompareNames(const file_identifier& first, const file_identifier& second) override;
  std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) override;
  std::string_view FSType() override { return "ReFS"; }
  // Each page's buffer remembers its checksum.
  uint32_t BufferExtraSize() override { return 16; }
  uint64_t RootDirectoryId() override { return 0; }

  uint64_t PageCount() const { return pageCount_; }
  // Pages below this may hold trees and data; the rest of the volume holds the superblocks.
  uint64_t UsablePages() const { return pageCount_ - v1::kReservedTailPages; }
  uint64_t SectorsPerPage() const { return v1::kPageSize / SectorSize(); }
  char16_t Upcase(char16_t unit) const {
    return upcase_.View().Read<le16>(uint64_t{unit} * sizeof(char16_t));
  }

  // `count` whole pages from page `first`; a cached run of another length is damage.
  Buffer GetPages(uint64_t first, uint64_t count = 1);
  // Throws FileError::Corrupted unless the page in `page` has that CRC-64. The page's buffer
  // remembers what it computed.
  static void ValidateCrc64(const Buffer& page, uint64_t expected);

  // The root of an object's tree, from the object table. FileError::NotFound when it is not there.
  v1::PageReference FindTreeRoot(const ObjectId& object);

 private:
  void ReadGeometry(const MountParameters& parameters);
  Buffer ReadCheckpoint();
  void ReadVolumeInformation();

  uint64_t pageCount_ = 0;
  std::unique_ptr<BTreeIterator> objectTable_;
  std::u16string label_;
  Buffer upcase_;  // Held for the driver's life, so the cache keeps it.
};

// Walks one tree. Each level holds its page; nothing is copied.
class ReFSv1Driver::BTreeIterator final : public TreeWalk {
 public:
  // Empty until LoadRoot.
  BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree);
  // Over a root that a row which `holder` returned last holds as its value, in the same tree.
  // Nothing is copied: the iterator keeps the row's page.
  BTreeIterator(const BTreeIterator& holder, ByteView embeddedRoot);

  void LoadRoot(const v1::PageReference& reference);

 private:
  void Load(Level& level, const v1::PageReference& reference);
  void Descend(const TreeNode::Row& row) override;

  ReFSv1Driver& driver_;
};

}  // namespace refs
