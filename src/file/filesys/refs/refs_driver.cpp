#include "file/filesys/refs/refs_driver.h"

#include <algorithm>
#include <cstring>

#include "file/filesys/mount_handler.h"
#include "file/filesys/objects.h"
#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_entry.h"
#include "file/filesys/refs/refs_v1_driver.h"

namespace refs {
namespace {

constexpr size_t kUpcaseBytes = 0x10000 * sizeof(char16_t);

}  // namespace

Ref<FileSystemMountHandler> CreateReFSDriver(const MountParameters& parameters) {
  if (!parameters.filter.IsEmpty()) {
    return nullptr;
  }
  if (Ref<FileSystemMountHandler> driver = TryCreateDriver<ReFSDriver>(parameters)) {
    return driver;
  }
  return TryCreateDriver<ReFSv1Driver>(parameters);
}

ReFSDriver::ReFSDriver(const MountParameters& parameters)
    : FileSystemDriverWindows(parameters), geometry_(ReadGeometry(parameters)) {
  const CurrentCheckpoint checkpoint = LoadCheckpoint(
      geometry_,
      [this](uint64_t cluster) {
        const Buffer buffer = ReadCluster(cluster);
        return Bytes(buffer.Data().begin(), buffer.Data().end());
      },
      ThrowCorrupted);
  ReadContainerTable(checkpoint);
  objectTable_ = std::make_unique<BTreeIterator>(*this, kObjectTableId);
  objectTable_->LoadRoot(GetRootReference(checkpoint.block, Checkpoint::kObjectTableRoot));
  ReadLabel();
  ReadUpcaseTable();
}

ReFSDriver::~ReFSDriver() {
  ClearDirectoryCache();
  objectTable_.reset();
}

std::optional<Geometry> ReadBootSector(FileSystemDriver& driver,
                                       const MountParameters& parameters) {
  FileSystemDriver::Buffer boot;
  ConstByteSpan sector = parameters.firstSector;
  if (sector.size() < driver.SectorSize()) {
    boot = driver.GetBuffer(0, 1);
    sector = boot.Data();
  }
  return ParseBootSector(sector.first(driver.SectorSize()));
}

Geometry ReFSDriver::ReadGeometry(const MountParameters& parameters) {
  const std::optional<Geometry> geometry = ReadBootSector(*this, parameters);
  if (!geometry || geometry->majorVersion != 3 || geometry->sectorCount > SectorCount()) {
    ThrowCorrupted();
  }
  return *geometry;
}

ReFSDriver::Buffer ReFSDriver::GetExactBuffer(uint64_t first, uint64_t count) {
  Buffer buffer = GetBuffer(first, count);
  // Pages may overlap on a damaged volume, and a cached run keeps the length it was made with.
  if (buffer.SectorCount() != count) {
    ThrowCorrupted();
  }
  return buffer;
}

ReFSDriver::Buffer ReFSDriver::ReadCluster(uint64_t cluster) {
  const uint64_t sectorsPerCluster = geometry_.sectorsPerCluster;
  if (cluster >= ClusterCount()) {
    ThrowCorrupted();
  }
  return GetExactBuffer(cluster * sectorsPerCluster, sectorsPerCluster);
}

void ReFSDriver::ReadContainerTable(const CurrentCheckpoint& checkpoint) {
  containers_.emplace(geometry_, checkpoint.form);
  BTreeIterator rows(*this, kContainerTableId);
  rows.LoadRoot(GetRootReference(checkpoint.block, Checkpoint::kContainerTableRoot));
  const uint64_t bands = ClusterCount() / geometry_.ClustersPerBand();
  for (uint64_t index = 2; index < bands + 2; ++index) {
    const std::optional<TreeNode::Row> row = rows.Next();
    if (!row || !containers_->AddRow(row->key.Span(), row->value.Span())) {
      ThrowCorrupted();
    }
  }
  if (rows.Next() || !containers_->Complete()) {
    ThrowCorrupted();
  }
}

PageReference ReFSDriver::FindTreeRoot(const ObjectId& object) {
  const std::optional<TreeNode::Row> row = objectTable_->Find(TreeIdComparison(object));
  if (!row) {
    throw MakeError(FileError::NotFound);
  }
  return row->value.Read<ObjectTableValue>().root;
}

void ReFSDriver::ReadLabel() {
  BTreeIterator rows(*this, kVolumeInformationId);
  rows.LoadRoot(FindTreeRoot(kVolumeInformationId));
  if (const std::optional<TreeNode::Row> row = rows.Find(QWordComparison(kVolumeLabelKey))) {
    label_ = row->value.ReadUtf16(0, static_cast<uint32_t>(row->value.size() / 2));
  }
}

void ReFSDriver::ReadUpcaseTable() {
  BTreeIterator rows(*this, kUpcaseTableId);
  rows.LoadRoot(FindTreeRoot(kUpcaseTableId));
  Bytes table(kUpcaseBytes);
  size_t filled = 0;
  for (uint32_t number = 0; filled < kUpcaseBytes; ++number) {
    const std::optional<TreeNode::Row> row = rows.Next();
    if (!row || row->key.size() != sizeof(le32) || row->key.Read<le32>() != number) {
      ThrowCorrupted();
    }
    if (number >= 2) {
      const size_t part = std::min(row->value.size(), kUpcaseBytes - filled);
      std::memcpy(table.data() + filled, row->value.data(), part);
      filled += part;
    }
  }
  for (size_t unit = 0; unit < upcase_.size(); ++unit) {
    upcase_[unit] = ByteView(table).Read<le16>(unit * sizeof(char16_t));
  }
}

DriveSpace ReFSDriver::GetDriveSize() {
  return {.totalBytes = uint64_t{ClusterSize()} * ClusterCount(),
          .freeBytes = 0,
          .availableBytes = 0,
          .allocationUnit = 0};
}

int ReFSDriver::CompareNames(const file_identifier& first, const file_identifier& second) {
  if (&first == &second) {
    return 0;
  }
  return CompareUpcased(*this, first.Name(), second.Name());
}

}  // namespace refs
