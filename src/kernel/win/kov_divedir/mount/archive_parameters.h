#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file/file.h"

namespace Kernel::KovDivedir {

// Where an archive lies.
struct ArchiveSpec {
  bool operator==(const ArchiveSpec&) const = default;

  std::vector<std::u16string> fileNames;
  // The object-manager path of a folder or of a volume that is read raw.
  std::optional<std::u16string> location;
  // The place of the file system on such a volume; both 0 until the volume was opened.
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};

namespace Mount {

// The record at the start of a changes file: all that a save needs to find the archive again.
// What cannot be stored or read back throws MountError::BadParameterRecord.
class ArchiveParameters {
 public:
  explicit ArchiveParameters(ArchiveSpec spec) : spec_(std::move(spec)) {}
  ArchiveParameters(ri_file& file, uint32_t& volumeId) { DeserializeParameters(file, volumeId); }

  const ArchiveSpec& GetParameters() const { return spec_; }
  Bytes GetSerializedParameters(uint32_t volumeId = 0) const;
  // At the file's position. Throws the file's error.
  void WriteParameters(o_file& file, uint32_t volumeId) const;

 private:
  void DeserializeParameters(ri_file& file, uint32_t& volumeId);

  ArchiveSpec spec_;
};

}  // namespace Mount
}  // namespace Kernel::KovDivedir
