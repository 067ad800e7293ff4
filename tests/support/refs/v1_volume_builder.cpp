/*
 * Fills a test disk with a version 1 volume from the bottom up, since a reference holds the
 * checksum of the page it points to and can only be made once that page is final. Callers write
 * data and trees and list the roots with AddObject; Finish gathers those roots in the object
 * table, then writes the checkpoints that refer to it and the superblocks that list the
 * checkpoints. Runs come from one rising counter, nextPage_, while checkpoints, superblocks and
 * boot sector have fixed places.
 */
#include "support/refs/v1_volume_builder.h"

#include <algorithm>
#include <stdexcept>

#include "formats/refs/checksums.h"
#include "formats/refs/v1_volume.h"

namespace v1 = refs::v1;
using refs::ObjectId;

namespace {

constexpr uint32_t kSelfOffset = 0x100;
constexpr uint32_t kCheckpointRootsOffset = 0x200;

v1::PageReference Refer(uint64_t page, ConstByteSpan bytes) {
  return {page, v1::kPageChecksumKind, sizeof(uint64_t), resizer::TableChecksum64(bytes)};
}

}  // namespace

// The braces on checkpoints_ matter: they list two page numbers, where parentheses would make five
// copies of one. Page 5 lies below page 16, where allocation starts, and the other checkpoint is
// the limit above.
RefsV1VolumeBuilder::RefsV1VolumeBuilder(const RefsV1Options& options)
    : options_(options),
      pageCount_(options.volumeBytes / v1::kPageSize),
      disk_(
          std::make_unique<TestDisk>(options.volumeBytes / options.sectorSize, options.sectorSize)),
      checkpoints_{5, pageCount_ - 20} {}

// Throws before the counter moves, so a failed call takes nothing. With 1,000 pages the second
// checkpoint is page 980, and a run may reach page 979 at most.
uint64_t RefsV1VolumeBuilder::Allocate(uint64_t pages) {
  const uint64_t first = nextPage_;
  if (first + pages > checkpoints_[1]) {
    throw std::length_error("the ReFS volume is full");
  }
  nextPage_ += pages;
  return first;
}

uint64_t RefsV1VolumeBuilder::WriteData(ConstByteSpan data) {
  const uint64_t first = Allocate(DivideRoundingUp(data.size(), v1::kPageSize));
  disk_->Poke(first * v1::kPageSize, data);
  return first;
}

Bytes RefsV1VolumeBuilder::MakeNode(const std::vector<Bytes>& entries, ConstByteSpan information) {
  return refs_forms::MakeNode<v1::IndexHeader>(entries, information,
                                               [](uint32_t offset) { return le32(offset); });
}

Bytes RefsV1VolumeBuilder::MakeLeaf(const RefsRows& rows, ConstByteSpan information) {
  std::vector<Bytes> entries;
  std::ranges::transform(rows, std::back_inserter(entries), refs_forms::EncodeRow);
  return MakeNode(entries, information);
}

Bytes RefsV1VolumeBuilder::MakeBranch(RefsRows rows, ConstByteSpan information) {
  return MakeLeaf(refs_forms::AsBranch(std::move(rows)), information);
}

v1::PageReference RefsV1VolumeBuilder::WritePage(ObjectId tree, ConstByteSpan node) {
  const uint64_t number = Allocate(1);
  Skip(options_.scatterPages ? 1 : 0);
  Bytes page(v1::kPageSize);
  const MutableByteView view(page);
  view.Write(0, v1::PageHeader{.page = number, .tree = tree});
  view.WriteBytes(sizeof(v1::PageHeader), node);
  // The hook has to run before Refer; otherwise the reference would hold the checksum of the
  // unedited page, and a reader would stop at the mismatch without reaching the edited field.
  if (editPage) {
    editPage(view);
  }
  disk_->Poke(number * v1::kPageSize, page);
  return Refer(number, page);
}

Bytes RefsV1VolumeBuilder::BuildTree(ObjectId tree, RefsRows rows, ConstByteSpan information,
                                     size_t maxRows) {
  if (editRows) {
    editRows(tree, rows);
  }
  const size_t room = v1::kPageSize - sizeof(v1::PageHeader) - MakeNode({}, information).size();
  return refs_forms::BuildTree(
      std::move(rows), information, room, std::min(maxRows, options_.maxRowsPerNode), MakeLeaf,
      [&](ConstByteSpan node) { return StoredBytes(WritePage(tree, node)); });
}

v1::PageReference RefsV1VolumeBuilder::WriteTree(ObjectId tree, RefsRows rows) {
  return WritePage(tree, BuildTree(tree, std::move(rows)));
}

void RefsV1VolumeBuilder::WriteVolumeInformation() {
  std::vector<char16_t> upcase = options_.upcase;
  if (upcase.empty()) {
    // Each unit maps to itself. A table given in the options must have as many units, 65,536: at 2
    // bytes each they fill 8 pages of 16 KiB, and the checksum loop below cuts whole pages from
    // them.
    upcase.resize(0x10000);
    for (size_t unit = 0; unit < upcase.size(); ++unit) {
      upcase[unit] = static_cast<char16_t>(unit);
    }
  }
  const ConstByteSpan table = ElementBytes(upcase);
  // A chosen place bypasses Allocate, so the caller has to pick pages that no allocated run
  // covers.
  if (options_.upcasePage != 0) {
    upcasePage_ = options_.upcasePage;
    disk_->Poke(upcasePage_ * v1::kPageSize, table);
  } else {
    upcasePage_ = WriteData(table);
  }
  Bytes record =
      StoredBytes(v1::RegionRecord{0, v1::kUpcasePages, upcasePage_, v1::RegionRecord::kPageCrc64,
                                   v1::kUpcasePages * sizeof(le64)});
  for (uint64_t page = 0; page < v1::kUpcasePages; ++page) {
    Append(record, AsBytes(le64(resizer::TableChecksum64(
                       table.subspan(page * v1::kPageSize, v1::kPageSize)))));
  }
  if (editUpcaseRecord) {
    editUpcaseRecord(MutableByteView(record));
  }
  // The inner tree goes under the same id as the table that embeds it, so editRows is called twice
  // for the volume information: first with this one region row, then with the four rows below.
  const Bytes upcaseRoot = BuildTree(refs::kVolumeInformationId,
                                     {{StoredBytes(v1::RegionKey{0, v1::kUpcasePages}), record}});
  const ConstByteSpan label = ElementBytes(options_.label);
  RefsRows rows = {{StoredBytes<le64>(refs::kVolumeLabelKey - 1), Bytes(8, 0xEE)},
                   {StoredBytes<le64>(refs::kVolumeLabelKey), {label.begin(), label.end()}},
                   {StoredBytes<le64>(v1::kUpcaseRegionKey), upcaseRoot},
                   {StoredBytes<le64>(v1::kUpcaseRegionKey + 1), Bytes(8, 0xEE)}};
  AddObject(refs::kVolumeInformationId, WriteTree(refs::kVolumeInformationId, std::move(rows)));
}

void RefsV1VolumeBuilder::WritePageAt(uint64_t number, Bytes page, uint32_t selfReferenceOffset) {
  const MutableByteView view(page);
  view.At<v1::PageHeader>().page = number;
  if (editPage) {
    editPage(view);
  }
  // The page carries its own checksum, which is therefore taken while the slot is zero; a reader
  // has to blank the slot before it compares. Whatever editPage put there is lost.
  view.Write(selfReferenceOffset, v1::PageReference{});
  const v1::PageReference self = Refer(number, page);
  view.Write(selfReferenceOffset, self);
  disk_->Poke(number * v1::kPageSize, page);
}

void RefsV1VolumeBuilder::WriteCheckpoints(const v1::PageReference& objectTable) {
  Bytes page(v1::kPageSize);
  const MutableByteView view(page);
  view.Write(0, v1::Checkpoint{.selfReferenceOffset = kSelfOffset,
                               .selfReferenceLength = sizeof(v1::PageReference),
                               .rootCount = v1::Checkpoint::kRootCount,
                               .objectTableOffset = kCheckpointRootsOffset});
  // The other roots are not read; they only have to be well-formed references.
  for (uint32_t root = 0; root < v1::Checkpoint::kRootCount; ++root) {
    view.Write(kCheckpointRootsOffset + root * sizeof(v1::PageReference), objectTable);
  }
  for (const uint64_t number : checkpoints_) {
    // The increment stays in `page` because WritePageAt works on a copy, so the checkpoint near
    // the end gets a sequence one higher than that on page 5.
    view.At<v1::Checkpoint>().sequence += 1;
    WritePageAt(number, page, kSelfOffset);
  }
}

void RefsV1VolumeBuilder::WriteSuperblocks() {
  Bytes page = StoredBytes(v1::Superblock{.checkpointListOffset = v1::Superblock::kMinOffset,
                                          .checkpointCount = 2,
                                          .selfReferenceOffset = kSelfOffset,
                                          .selfReferenceLength = sizeof(v1::PageReference)});
  page.resize(v1::Superblock::kMinOffset);
  Append(page, ElementBytes(checkpoints_));
  page.resize(v1::kPageSize);
  for (const uint64_t distance : v1::Superblock::kDistancesFromEnd) {
    WritePageAt(pageCount_ - distance, page, kSelfOffset);
  }
}

void RefsV1VolumeBuilder::WriteBootSector() {
  // The boot sector counts in clusters of 64 KiB, 128 sectors of 512 bytes, although references
  // count pages of 16 KiB.
  disk_->Poke(
      0, refs_forms::SealBootSector({.name = refs::BootSector::kName,
                                     .identifier = refs::BootSector::kIdentifier,
                                     .checksummedLength = 512,
                                     .sectorCount = options_.volumeBytes / options_.sectorSize,
                                     .bytesPerSector = options_.sectorSize,
                                     .sectorsPerCluster = v1::kClusterSize / options_.sectorSize,
                                     .majorVersion = v1::kMajorVersion,
                                     .serialNumber = 0x8877665544332211},
                                    options_.sectorSize, editBootSector));
}

// Call it once, after all data and trees: the disk is moved out, so nothing can be written
// afterwards. The page numbers can still be asked for.
std::unique_ptr<TestDisk> RefsV1VolumeBuilder::Finish() {
  if (!objects_.contains(refs::kVolumeInformationId)) {
    WriteVolumeInformation();
  }
  RefsRows rows;
  for (const auto& [id, root] : objects_) {
    Bytes value = StoredBytes(root);
    Append(value, Bytes(8, 0xCC));
    rows.push_back({StoredBytes(id), value});
  }
  WriteCheckpoints(WriteTree(refs::kObjectTableId, std::move(rows)));
  WriteSuperblocks();
  WriteBootSector();
  return std::move(disk_);
}
