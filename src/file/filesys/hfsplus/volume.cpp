/*
 * Opens the volume's journal and headers and steers the marks that tell whether it is in use. The
 * first BeginChange replays the journal and writes the in-use mark; later calls normally just note
 * that the header has to be written again. FlushHeader does that when needed, and Unmount writes
 * nothing unless the volume was marked.
 */
#include "file/filesys/hfsplus/volume.h"

#include <utility>

#include "common/file_error.h"

namespace hfsplus {
namespace {

std::optional<HFSPlusJournal> OpenJournal(VolumeIo& io, const VolumeHeader& stored) {
  if ((stored.attributes & kVolumeJournaled) == 0) {
    return std::nullopt;
  }
  return HFSPlusJournal(io, stored);
}

}  // namespace

Volume::Volume(FileSystemDriver& driver, bool readOnly, std::function<void()> flushMetadata)
    : Volume(driver, readOnly, std::move(flushMetadata), ReadStoredPrimaryHeader(driver)) {}

Volume::Volume(FileSystemDriver& driver, bool readOnly, std::function<void()> flushMetadata,
               const VolumeHeader& stored)
    : flushMetadata_(std::move(flushMetadata)),
      io_(driver, stored.blockSize),
      journal_(OpenJournal(io_, stored)),
      primary_(io_, HFSPlusVolumeHeader::Which::Primary),
      alternate_(io_, HFSPlusVolumeHeader::Which::Alternate),
      readOnly_(readOnly || primary_.ForbidsWriting() || alternate_.ForbidsWriting()) {}

void Volume::InitializeJournal() {
  if (journal_ && !readOnly_) {
    journal_->Initialize();
  }
}

void Volume::BeginChange() {
  if (readOnly_) {
    throw MakeError(FileError::ReadOnly);
  }
  if (!marked_) {
    io_.PrepareToWrite();
    if (journal_) {
      journal_->Replay();
    }
    // The replay must come first, because writes ignore the remap table. If the write below
    // throws, marked_ stays set, so the next call tries it again without raising the write count
    // twice.
    primary_.MarkMounted();
    marked_ = true;
  }
  // Changes are not journaled. Should they be cut short, only this mark tells of it.
  if (!markWritten_) {
    primary_.Write();
    markWritten_ = true;
  }
  headerDirty_ = true;
}

void Volume::FlushHeader() {
  if (headerDirty_) {
    primary_.SetModifyDateNow();
    primary_.Write();
    headerDirty_ = false;
  }
}

void Volume::Unmount() {
  if (marked_) {
    alternate_.CopyVolumeInfo(primary_);
    alternate_.Write();
    // By now the alternate header is on the volume, while the primary there still has its in-use
    // mark.
    primary_.MarkUnmounted();
    primary_.Write();
  }
}

}  // namespace hfsplus
