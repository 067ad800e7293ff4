#include "file/filesys/refs/refs_v1_driver.h"

#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_entry.h"
#include "formats/refs/checksums.h"
#include "formats/refs/v1_volume.h"

namespace refs {
namespace {

constexpr uint32_t kEndOfPage = v1::kPageSize;
constexpr uint32_t kLastReferenceOffset = v1::kPageSize - sizeof(v1::PageReference);
// The upper-case table's region lies below the last eight usable pages.
constexpr uint64_t kUpcaseTailPages = v1::kReservedTailPages + v1::kUpcasePages;

}  // namespace

ReFSv1Driver::ReFSv1Driver(const MountParameters& parameters)
    : FileSystemDriverWindows(parameters) {
  ReadGeometry(parameters);
  Buffer checkpoint = ReadCheckpoint();
  const auto header = checkpoint.View().Read<v1::Checkpoint>();
  const uint32_t rootOffset = header.objectTableOffset;
  RequireSound(header.rootCount == v1::Checkpoint::kRootCount &&
               rootOffset >= v1::Checkpoint::kMinOffset && rootOffset <= kLastReferenceOffset);
  objectTable_ = std::make_unique<BTreeIterator>(*this, kObjectTableId);
  objectTable_->LoadRoot(checkpoint.View().Read<v1::PageReference>(rootOffset));
  checkpoint = {};
  ReadVolumeInformation();
}

ReFSv1Driver::~ReFSv1Driver() {
  ClearDirectoryCache();
  upcase_ = {};
  objectTable_.reset();
}

void ReFSv1Driver::ReadGeometry(const MountParameters& parameters) {
  // A page must hold whole sectors.
  RequireSound(SectorSize() <= v1::kPageSize);
  const std::optional<Geometry> geometry = ReadBootSector(*this, parameters);
  RequireSound(geometry && geometry->majorVersion == v1::kMajorVersion &&
               geometry->clusterSize == v1::kClusterSize && geometry->sectorCount <= SectorCount());
  pageCount_ = geometry->sectorCount / SectorsPerPage();
}

ReFSv1Driver::Buffer ReFSv1Driver::GetPages(uint64_t first, uint64_t count) {
  RequireSound(first < pageCount_ && count <= pageCount_ - first);
  const uint64_t sectors = count * SectorsPerPage();
  Buffer buffer = GetBuffer(first * SectorsPerPage(), sectors);
  // Pages may overlap on a damaged volume, and a cached run keeps the length it was made with.
  RequireSound(buffer.SectorCount() == sectors);
  return buffer;
}

void ReFSv1Driver::ValidateCrc64(const Buffer& page, uint64_t expected) {
  RequireSound(ReFSDriver::CachedChecksum(page, ChecksumKind::Crc64, page.Data()) == expected);
}

// The valid checkpoint with the highest sequence number, the later of equals, among those that the
// first valid superblock lists. Every entry of the list must be plausible before any is read.
ReFSv1Driver::Buffer ReFSv1Driver::ReadCheckpoint() {
  Buffer superblock;
  for (const uint64_t distance : v1::Superblock::kDistancesFromEnd) {
    RequireSound(pageCount_ > distance);
    Buffer candidate = GetPages(pageCount_ - distance);
    if (v1::IsValidSuperblock(candidate.Data(), pageCount_ - distance)) {
      superblock = std::move(candidate);
      break;
    }
  }
  RequireSound(static_cast<bool>(superblock));
  const auto stored = superblock.View().Read<v1::Superblock>();
  const uint32_t listOffset = stored.checkpointListOffset;
  RequireSound(listOffset >= v1::Superblock::kMinOffset && listOffset <= kEndOfPage &&
               stored.checkpointCount >= 2 &&
               stored.checkpointCount <= (kEndOfPage - listOffset) / sizeof(le64));
  std::vector<uint64_t> pages;
  for (uint32_t i = 0; i < stored.checkpointCount; ++i) {
    pages.push_back(superblock.View().Read<le64>(listOffset + i * sizeof(le64)));
    RequireSound(pages.back() != 0 && pages.back() < UsablePages());
  }
  superblock = {};

  Buffer newest;
  uint64_t newestSequence = 0;
  for (const uint64_t page : pages) {
    Buffer candidate = GetPages(page);
    if (!v1::IsValidCheckpoint(candidate.Data(), page)) {
      continue;
    }
    const uint64_t sequence = candidate.View().Read<v1::Checkpoint>().sequence;
    if (!newest || sequence >= newestSequence) {
      newest = std::move(candidate);
      newestSequence = sequence;
    }
  }
  RequireSound(static_cast<bool>(newest));
  return newest;
}

v1::PageReference ReFSv1Driver::FindTreeRoot(const ObjectId& object) {
  const std::optional<TreeNode::Row> row = objectTable_->Find(TreeIdComparison(object));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  return row->value.Read<v1::PageReference>();
}

// The label, and the eight pages of the upper-case table with a checksum each.
void ReFSv1Driver::ReadVolumeInformation() {
  BTreeIterator rows(*this, kVolumeInformationId);
  rows.LoadRoot(FindTreeRoot(kVolumeInformationId));
  if (const std::optional<TreeNode::Row> row = rows.Find(QWordComparison(kVolumeLabelKey))) {
    label_ = row->value.ReadUtf16(0, static_cast<uint32_t>(row->value.size() / 2));
  }
  const std::optional<TreeNode::Row> upcaseRow = rows.Find(QWordComparison(v1::kUpcaseRegionKey));
  RequireSound(upcaseRow.has_value());

  BTreeIterator region(rows, upcaseRow->value);
  const std::optional<TreeNode::Row> row = region.Next();
  RequireSound(row && row->key.size() == sizeof(v1::RegionKey) && row->key.Read<le64>(0) == 0 &&
               row->key.Read<le64>(8) == v1::kUpcasePages &&
               row->value.size() >= v1::kUpcaseRecordMin);
  const auto record = row->value.Read<v1::RegionRecord>();
  const uint64_t first = record.firstVolumePage;
  RequireSound(record.firstStreamPage == 0 && record.pageCount == v1::kUpcasePages && first >= 1 &&
               pageCount_ >= kUpcaseTailPages && first <= pageCount_ - kUpcaseTailPages &&
               record.checksumKind == v1::RegionRecord::kPageCrc64 &&
               record.checksumLength == v1::kUpcasePages * sizeof(le64));

  // One buffer holds all eight pages, so each page's checksum is computed here, not remembered.
  Buffer table = GetPages(first, v1::kUpcasePages);
  for (uint64_t page = 0; page < v1::kUpcasePages; ++page) {
    const ConstByteSpan data = table.Data().subspan(page * v1::kPageSize, v1::kPageSize);
    RequireSound(resizer::TableChecksum64(data) ==
                 row->value.Read<le64>(sizeof(v1::RegionRecord) + page * sizeof(le64)));
  }
  upcase_ = std::move(table);
}

DriveSpace ReFSv1Driver::GetDriveSize() {
  return {.totalBytes = pageCount_ * v1::kPageSize,
          .freeBytes = 0,
          .availableBytes = 0,
          .allocationUnit = 0};
}

int ReFSv1Driver::CompareNames(const file_identifier& first, const file_identifier& second) {
  if (&first == &second) {
    return 0;
  }
  return CompareUpcased(*this, first.Name(), second.Name());
}

}  // namespace refs
