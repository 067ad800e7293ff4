#include "file/filesys/filesys.h"
#include "resizer/generic/operations.h"

void FileSystemDriver::VirtualJournalReplay(uint32_t fileSystemMask) {
  PartitionInformation record;
  record.drive = &baseVolume_;
  record.startSector = startSector_;
  record.partitionSectors = sectorCount_;
  record.candidateTypes = fileSystemMask;

  Fdisk::SimpleDisk* overlay = nullptr;
  if (const Common::Error failure = resizer::GetJournalReplayDrive(record, overlay)) {
    throw MakeError(FileError::Corrupted, failure);
  }
  if (overlay != nullptr) {
    overlay_.reset(overlay);
  }
}
