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
  class ReFSDirectory;
  class ReFSIterator;
  class ReFSFile;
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

// Walks the rows of one tree in key order. Each level holds its page; rows point into it and stay
// valid until the iterator moves to another node at that depth.
class ReFSv1Driver::BTreeIterator {
 public:
  // Empty until LoadRoot.
  BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree);
  // Over a root that a row of `holder`'s page holds as its value. Nothing is copied: the iterator
  // keeps the page.
  BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree, Buffer holder, ByteView embeddedRoot);

  void LoadRoot(const v1::PageReference& reference);

  // The leaf row whose key compares equal, or nothing. Either way the iterator stands after the
  // row that it looked at last, so Next goes on from there.
  std::optional<TreeNode::Row> Find(const Comparison& compare);
  std::optional<TreeNode::Row> Next();
  void Reset();
  // The first leaf row whose key is exactly these bytes.
  std::optional<TreeNode::Row> FindKeyLinear(ConstByteSpan key);

  const ObjectId& Tree() const { return tree_; }
  // The page of the rows returned last, for trees that are built from them.
  const Buffer& CurrentPage() const { return levels_.back()->page; }

 private:
  struct Level {
    Buffer page;
    std::optional<TreeNode> node;
    uint64_t number = 0;  // The page's; 0 for an embedded root.
    uint32_t position = 0;
  };

  void Load(Level& level, const v1::PageReference& reference);
  void Descend(const TreeNode::Row& row);
  const TreeNode& NodeOf(const Level& level) const;

  ReFSv1Driver& driver_;
  const ObjectId tree_;
  std::vector<std::unique_ptr<Level>> levels_;  // The root first.
};

}  // namespace refs
