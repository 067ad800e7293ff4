#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "file/filesys/hfsplus/decmpfs.h"
#include "file/filesys/hfsplus/metadata.h"
#include "file/filesys/objects.h"

namespace hfsplus {

// The data of an open file; all hard links to the file share one. Every change brings the file's
// catalog record and overflow extents up to date at once, or fails with the size and the blocks
// as they were. A full volume is FileError::Write.
class FileContent {
 public:
  // The record is a file's own, never a hard link's.
  FileContent(HFSPlusMetadata& metadata, const CatalogRecord& record);

  uint32_t Id() const { return id_; }
  uint64_t Size() const { return size_; }

  // Returns the bytes read, which are fewer than asked for only at the end of the file.
  uint64_t Read(ByteSpan destination, uint64_t offset);
  void Write(ConstByteSpan source, uint64_t offset);
  void Truncate(uint64_t size);
  void SetTime(const EntryTimes& times);

  // Writes the file's data to the volume. Its record follows with the driver's flush.
  void Flush();

  PhysLocation GetPhysLocation(uint64_t offset) const;
  std::vector<AllocatedRange> GetAllocationMap(uint64_t offset, uint64_t length) const;

 private:
  CatalogEntry BeginDataChange();
  void Grow(const CatalogEntry& entry, uint64_t offset, ConstByteSpan data);
  void Shrink(const CatalogEntry& entry, uint64_t size);
  void StoreFork(CatalogEntry entry, ExtentsDescriptorArray extents, uint64_t size);

  HFSPlusMetadata& metadata_;
  VolumeIo& io_;
  const uint32_t id_;
  uint64_t size_;
  ExtentsDescriptorArray extents_;
  bool isCompressed_ = false;
  std::optional<CompressedContent> decompressor_;  // Absent for a compression that is not known.
  bool modified_ = false;
};

// Sets the three dates that a caller can give.
void SetTimes(CatalogRecord& record, const EntryTimes& times);

}  // namespace hfsplus
