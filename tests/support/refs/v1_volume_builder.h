// Makes ReFS volumes of version 1: 64 KiB clusters, metadata and data in 16 KiB pages addressed by
// page number, every page reference checked by CRC-64. They hold what this library reads, not all
// that Windows would need to mount them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "formats/refs/v1_layout.h"
#include "support/disk/test_disk.h"
#include "support/refs/stored_forms.h"

struct RefsV1Options {
  uint32_t sectorSize = 512;
  uint64_t volumeBytes = refs::kMinVolumeBytes;
  size_t maxRowsPerNode = SIZE_MAX;  // At least 2; few rows make deep trees.
  bool scatterPages = false;         // Leaves a free page after each page written.
  std::u16string label = u"Volume";
  std::vector<char16_t> upcase;  // 65,536 units; the identity when empty.
  uint64_t upcasePage = 0;       // Where the table goes; 0 for the next free pages.
};

class RefsV1VolumeBuilder {
 public:
  explicit RefsV1VolumeBuilder(const RefsV1Options& options = {});

  uint64_t PageCount() const { return pageCount_; }
  uint32_t SectorSize() const { return options_.sectorSize; }

  // Marks a run of pages as used and answers the first.
  uint64_t Allocate(uint64_t pages);
  void Skip(uint64_t pages) { nextPage_ += pages; }
  // Allocates whole pages for `data`, zero-padded, and writes it; answers the first.
  uint64_t WriteData(ConstByteSpan data);

  // A node of rows in their stored form. `information` follows the node's first four bytes.
  static Bytes MakeNode(const std::vector<Bytes>& entries, ConstByteSpan information = {});
  static Bytes MakeLeaf(const RefsRows& rows, ConstByteSpan information = {});
  // Sets the flag of the last row; the values should be page references.
  static Bytes MakeBranch(RefsRows rows, ConstByteSpan information = {});

  refs::v1::PageReference WritePage(refs::ObjectId tree, ConstByteSpan node);
  // Writes all but the root of a tree of rows in key order and answers the root, to be embedded.
  // `maxRows` bounds the rows of each node, with the volume's bound.
  Bytes BuildTree(refs::ObjectId tree, RefsRows rows, ConstByteSpan information = {},
                  size_t maxRows = SIZE_MAX);
  refs::v1::PageReference WriteTree(refs::ObjectId tree, RefsRows rows);
  void AddObject(refs::ObjectId id, const refs::v1::PageReference& root) { objects_[id] = root; }

  // Writes the upper-case table, the volume information, the object table, two checkpoints with
  // the same roots, the superblocks and the boot sector.
  std::unique_ptr<TestDisk> Finish();

  const std::vector<uint64_t>& CheckpointPages() const { return checkpoints_; }
  uint64_t UpcasePage() const { return upcasePage_; }

  // Ways to damage a volume behind good checksums: each sees its structure before it is sealed.
  std::function<void(refs::ObjectId tree, RefsRows& rows)> editRows;
  // Tree pages, checkpoints and superblocks, which their page numbers tell apart.
  std::function<void(MutableByteView page)> editPage;
  std::function<void(refs::BootSector& boot)> editBootSector;
  // The upper-case table's region record and checksums, before they are stored.
  std::function<void(MutableByteView record)> editUpcaseRecord;

 private:
  void WritePageAt(uint64_t number, Bytes page, uint32_t selfReferenceOffset);
  void WriteVolumeInformation();
  void WriteCheckpoints(const refs::v1::PageReference& objectTable);
  void WriteSuperblocks();
  void WriteBootSector();

  const RefsV1Options options_;
  const uint64_t pageCount_;
  std::unique_ptr<TestDisk> disk_;
  uint64_t nextPage_ = 16;
  uint64_t upcasePage_ = 0;
  std::map<refs::ObjectId, refs::v1::PageReference> objects_;
  std::vector<uint64_t> checkpoints_;
};
