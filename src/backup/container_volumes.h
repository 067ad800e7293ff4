// The volume files of a container, as one array of blocks with a metadata block that is replaced
// atomically.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/archive_name.h"
#include "backup/archive_support.h"
#include "backup/container_format.h"
#include "file/dir.h"

namespace backupmedia {

// Volumes are opened on demand. When I/O on one fails, all are closed and the callback may have the
// operation repeated; what it gives up on is thrown.
//
// Byte-range locks let one writer and any number of readers share a container between processes.
// In exclusive mode the files are opened without sharing instead.
class ContainerVolumes {
 public:
  struct Mode {
    bool readOnly = true;
    bool exclusive = false;
  };

  // Opens the first volume, given the name of any, and reads the metadata.
  ContainerVolumes(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                   std::unique_ptr<ArchiveCallback> callback, Mode mode);

  // Writes the first volume of a new, empty container; if that is split, a 1 is added to `name`.
  // A file of that name that holds anything is FileError::AlreadyExists.
  static void Create(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                     const ContainerGeometry& geometry);

  const ContainerGeometry& Geometry() const { return geometry_; }
  const FolderAccess& Access() const { return access_; }
  ContainerState State() const { return metadata_.State(geometry_); }
  // Empty unless a metadata copy was found damaged or unfinished since the container was opened.
  const Common::Error& PassedOver() const { return passedOver_; }

  // Declares that the volumes of the blocks below `blockEnd` exist. Any others are created when
  // they are first needed.
  void SetExistingBlocks(uint64_t blockEnd) { volumeCount_ = geometry_.VolumesFor(blockEnd); }

  // Opens every volume that the blocks below the high-water mark take, and returns the size of
  // each file. A volume that fails to open goes to the callback as a read of it would.
  std::vector<uint64_t> VolumeSizes();

  // The name of the volume with the index, counted from 0.
  std::u16string VolumeName(uint32_t index) const;

  // Any range of the blocks' bytes, into any buffer.
  void Read(uint64_t offset, ByteSpan buffer);
  // Whole blocks. A source of more than one must be aligned as Access() requires.
  void WriteBlocks(uint64_t firstBlock, ConstByteSpan data);

  // Makes all written blocks durable, and then `state`. Returns whether space was recycled, which
  // waits for a commit at which no reader is present. Once the flush of a buffered volume has
  // failed, every commit fails.
  bool CommitMetadata(const ContainerState& state);

 private:
  struct VolumeSlot {
    uint32_t id = 0;     // 0 until the header has been seen.
    bool dirty = false;  // Written since it was last flushed.
    std::unique_ptr<ri_file> file;
    rio_file* writable = nullptr;  // The same file, unless the container is read-only.
  };

  // Opens nothing.
  ContainerVolumes(std::unique_ptr<rio_dir> folder, std::u16string_view name, Mode mode);
  bool SetGeometry(const ContainerGeometry& geometry);

  // Volumes are indexed from 0 here.
  VolumeSlot OpenFile(uint32_t index, std::u16string_view name);
  LongVolumeHeader ReadHeader(ri_file& file, uint32_t index);
  VolumeSlot OpenNamedVolume();
  VolumeSlot OpenAndCheck(uint32_t index);
  MetadataBlock LoadRoot(ri_file& file);
  void Keep(uint32_t index, VolumeSlot opened);
  bool OpenFirstVolume(const MetadataBlock* expected);
  VolumeSlot& OpenVolume(uint32_t index);
  void CreateVolumesUpTo(uint32_t count);
  void CreateVolume(uint32_t index);
  void FlushVolumes();

  void ReadData(ri_file& file, uint32_t index, uint64_t offset, ByteSpan buffer);
  void WriteVolumeRegion(rio_file& file, uint32_t index, uint64_t offset, ConstByteSpan data);
  void ReliableRead(uint64_t offset, ByteSpan buffer);
  ConstByteSpan Aligned(ConstByteSpan blocks);
  void WriteMetadata(const ContainerState& state, std::optional<MetadataBlock>& next);
  void WriteOtherCopy(const MetadataBlock& block);
  void Retry(ArchiveCallback::Direction direction, const Common::Error& error, uint32_t index,
             bool ask);

  std::unique_ptr<rio_dir> folder_;
  std::unique_ptr<ArchiveCallback> callback_;
  ArchiveNameGenerator names_;
  Mode mode_;
  FolderAccess access_;
  AlignedBuffer bounce_;

  ContainerGeometry geometry_;
  uint64_t archiveId_ = 0;
  std::map<uint32_t, VolumeSlot> volumes_;
  uint32_t volumeCount_ = 1;
  MetadataBlock metadata_;
  uint32_t currentCopy_ = 0;
  Common::Error failedFlush_;
  Common::Error passedOver_;
  uint32_t readCount_ = 0;
  uint32_t writeCount_ = 0;
};

}  // namespace backupmedia
