#pragma once

#include <cstdint>

#include "file/filesys/hfsplus/layout.h"
#include "file/filesys/hfsplus/volume_io.h"

namespace hfsplus {

// The primary header as it is stored, whatever the journal holds, with a valid signature and
// block size. Throws FileError::Corrupted for any other volume.
VolumeHeader ReadStoredPrimaryHeader(FileSystemDriver& driver);

// One of the two volume headers, in memory. Changes reach the volume with Write.
class HFSPlusVolumeHeader {
 public:
  enum class Which { Primary, Alternate };

  // Throws FileError::Corrupted for a bad header, and FileError::Read when sectors are so large
  // that the header does not begin one.
  HFSPlusVolumeHeader(VolumeIo& io, Which which);

  VolumeHeader& Fields() { return fields_; }
  const VolumeHeader& Fields() const { return fields_; }

  // Whether the volume is locked, or was left by a writer without being unmounted.
  bool ForbidsWriting() const;

  void MarkMounted();
  void MarkUnmounted();
  void SetModifyDateNow();

  // Takes over what changes while a volume is mounted, except the marks of mounting.
  void CopyVolumeInfo(const HFSPlusVolumeHeader& other);

  // Returns once the header is on the volume.
  void Write();

 private:
  VolumeIo& io_;
  const uint64_t offset_;
  VolumeHeader fields_;
};

}  // namespace hfsplus
