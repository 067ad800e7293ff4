#pragma once

#include <functional>
#include <optional>

#include "file/filesys/hfsplus/journal.h"
#include "file/filesys/hfsplus/volume_header.h"
#include "file/filesys/hfsplus/volume_io.h"

namespace hfsplus {

// What lies under the special files: the volume's bytes, its journal and its two headers. It
// decides whether the volume may be written and keeps the mark that says it is being written.
class Volume {
 public:
  // Writes nothing. Throws when the volume is not a sound HFS+ or HFSX volume.
  Volume(FileSystemDriver& driver, bool readOnly, std::function<void()> flushMetadata);

  VolumeIo& Io() { return io_; }

  // The primary header. Whoever changes it has called BeginChange.
  VolumeHeader& Header() { return primary_.Fields(); }

  bool IsReadOnly() const { return readOnly_; }
  bool IsJournaled() const { return journal_.has_value(); }

  // The last step of mounting.
  void InitializeJournal();

  // Precedes every change, in memory or on the volume. The first call replays the journal and
  // marks the volume as in use. Throws FileError::ReadOnly when it cannot be written.
  void BeginChange();

  // Writes the finished changes of all special files, and the header. One file's changes alone
  // would leave a volume that cannot be read.
  void FlushMetadata() { flushMetadata_(); }

  // Writes the primary header if anything has changed since it was last written.
  void FlushHeader();

  // If the volume was ever changed, writes both headers, the primary last and marked as cleanly
  // unmounted. Everything else must be on the volume by now.
  void Unmount();

 private:
  Volume(FileSystemDriver& driver, bool readOnly, std::function<void()> flushMetadata,
         const VolumeHeader& stored);

  const std::function<void()> flushMetadata_;
  VolumeIo io_;
  std::optional<HFSPlusJournal> journal_;
  HFSPlusVolumeHeader primary_;
  HFSPlusVolumeHeader alternate_;
  const bool readOnly_;
  bool marked_ = false;       // The in-use mark may have reached the volume.
  bool markWritten_ = false;  // It certainly has.
  bool headerDirty_ = false;
};

}  // namespace hfsplus
