#pragma once

#include <cstdint>

#include "file/filesys/hfsplus/layout.h"
#include "file/filesys/hfsplus/volume_io.h"

namespace hfsplus {

// The journal that another system left on the volume. This driver replays it but adds nothing.
class HFSPlusJournal {
 public:
  // Checks the journal and replays it virtually: it fills the remap table and writes nothing.
  // The replay ends quietly at a transaction one of whose blocks fails its checksum. Throws
  // FileError::NotSupported for a journal on another device, FileError::Corrupted for a bad one.
  HFSPlusJournal(VolumeIo& io, const VolumeHeader& volume);

  // Writes an empty journal if the volume asks for one.
  void Initialize();

  // Writes the journaled blocks home, then empties the journal and the remap table. Does nothing
  // once it has succeeded, and may be tried again after a failure.
  void Replay();

 private:
  void CheckInfoBlock(const VolumeHeader& volume) const;
  void CheckHeader() const;
  void WriteHeader(JournalHeader header, uint32_t paddedSize);

  VolumeIo& io_;
  const uint64_t infoOffset_;
  JournalInfoBlock info_;
  JournalHeader header_{};
};

}  // namespace hfsplus
