/*
 * Turns failures of several kinds into Common::Error values that carry a ResizerError code, a
 * message and a site. Every code goes through MakeError for its text; a file error is first mapped
 * to a code by Translate, and an exception in flight is sorted by CurrentExceptionAsError, which
 * CatchErrors relies on. The typed errors are built from MakeError as well, so a typed and a plain
 * error of one code read alike. The only mutable shared state is the count of open NewHandler
 * scopes, which decides when the process-wide new-handler is installed and put back.
 */
#include "resizer/library/errors.h"

#include <exception>
#include <new>

#include "common/file_error.h"
#include "common/threads.h"

namespace resizer {
namespace {

// Stored numbers are offsets from this base: 0x20 stands for 0x70020, CorruptImage.
constexpr uint32_t kCodeBase = 0x70000;

// Empty for an internal error, whose text depends on its site, and for an unknown code.
std::u16string_view MessageOf(ResizerError code) {
  using enum ResizerError;
  // clang-format off
  switch (code) {
    // The empty view after the switch tells MakeError to build an internal error instead. A value
    // that matches no label ends there too.
    case Internal: break;
    case NotEnoughMemory: return u"Not enough memory.";
    case ReadError: return u"Read error.";
    case WriteError: return u"Write error.";
    case InvalidFileSystem: return u"Invalid format.";
    case InvalidPartitionSize: return u"Invalid partition size.";
    case FormatImpossible: return u"Formatting is unavailable.";
    case ResizeImpossible: return u"Resizing is unavailable.";
    case UnableToSetVolumeLabel: return u"Cannot set volume label.";
    case UnsupportedFileSystemVersion: return u"Unsupported file system version.";
    case CorruptFAT: return u"FAT is corrupted.";
    case CorruptDirectory: return u"Directory is corrupted.";
    case InvalidFileSize: return u"Invalid file size.";
    case UnsupportedFileSystem: return u"Unsupported file system.";
    case CorruptGroupDescriptor: return u"The group descriptor is corrupted.";
    case CorruptInode: return u"I-node is corrupted.";
    case InconsistentLinkCount: return u"Inconsistent link count.";
    case InvalidBlockList: return u"Invalid block list.";
    case DiskFull: return u"Disk is full.";
    case CorruptBlockBitmap: return u"Block bitmap is corrupted.";
    case CorruptInodeBitmap: return u"I-node bitmap is corrupted.";
    case CorruptMFTBitmap: return u"MFT bitmap is corrupted.";
    case CorruptFileRecord: return u"File record is corrupted.";
    case InvalidFileReference: return u"Invalid file reference.";
    case CorruptAttributeList: return u"Attribute list is corrupted.";
    case CorruptRunList: return u"Run list is corrupted.";
    case CorruptNode: return u"Node is corrupted.";
    case UnfinishedTransactions: return u"Journal contains unfinished transactions.";
    case UnsupportedImageVersion:
      return u"The backup archive was created by a newer version of Quorvix Test Program.";
    case CorruptImage: return u"The archive is corrupted.";
    case SnapshotError: return u"Failed to create volume snapshot.";
    case Canceled: return u"Operation canceled by user.";
    case BadBlocks: return u"A partition with bad blocks cannot be resized.";
    case CorruptIndex: return u"Index is corrupted.";
    case LimitOf32Bit: return u"File system is too large for 32-bit version.";
    case EncryptionFailed: return u"Encryption has failed.";
    case DedupInvalid: return u"Deduplicated archives are not supported.";
    case NothingToBackup: return u"Nothing is selected for backup.";
    case SectorNotStored: return u"The backup does not contain the sector.";
    case SectorSizeMismatch: return u"Sector size mismatch.";
    case InconsistentBackup:
      return u"The backup has been created but its data is inconsistent with the source. "
             u"Backup will be automatically restarted.";
    case CannotFreeSpace:
      return u"Cannot free up space taken by the deleted backups. "
             u"The operation will be retried during next backup deletion.";
    case ArchiveClosed: return u"The archive has been closed.";
    case CommitPassedOver:
      return u"Damaged or unfinished metadata of the archive was passed over. "
             u"The newest commit may be lost: the archive holds what the metadata that was read "
             u"describes.";
  }
  // clang-format on
  return {};
}

// The first matching test wins, and most of them override whatever `code` the caller chose: a full
// disk met under WriteError becomes DiskFull.
ResizerError Translate(ResizerError code, const Common::Error& fileError) {
  if (fileError.Is(FileError::DiskFull)) {
    return ResizerError::DiskFull;
  }
  if (fileError.Is(FileError::OutOfMemory)) {
    return ResizerError::NotEnoughMemory;
  }
  // Corruption replaces ReadError only. Under WriteError, for example, a corrupted file stays
  // WriteError.
  if (fileError.Is(FileError::Corrupted) && code == ResizerError::ReadError) {
    return ResizerError::CorruptImage;
  }
  return fileError.Is(FileError::Canceled) ? ResizerError::Canceled : code;
}

// Counts the NewHandler scopes open on all threads. `previous` has a meaning only while `open` is
// above zero. The mutex also covers the calls of std::set_new_handler, so the count and the
// installed handler change together.
struct HandlerScopes {
  Common::Mutex mutex;
  uint64_t open = 0;
  std::new_handler previous = nullptr;
};

HandlerScopes handlerScopes;

}  // namespace

// A code without a message comes back with the code Internal, not with the one passed in.
Common::Error MakeError(ResizerError code, const Common::ErrorSite& site) {
  const std::u16string_view message = MessageOf(code);
  return message.empty() ? InternalError("unknown error", site)
                         : Common::Error(site, code, message);
}

Common::Error MakeError(ResizerError code, const Common::Error& cause,
                        const Common::ErrorSite& site) {
  return MakeError(code, site).Add(cause);
}

// Builds the error directly, because MakeError itself calls this for a code without a message and
// the two would otherwise recurse.
Common::Error InternalError(std::string_view what, const Common::ErrorSite& site) {
  return {site, ResizerError::Internal, std::string("Internal error: ").append(what)};
}

Common::Error DecodeResizerError(uint32_t number) {
  // A stored status names one of the errors up to ArchiveClosed; the codes after it are the
  // check's own and are never stored, so a larger number is as unknown as any other.
  constexpr uint32_t kLastStored = static_cast<uint32_t>(ResizerError::ArchiveClosed) - kCodeBase;
  // The default error means success, as it does in the result of CatchErrors.
  if (number == 0) {
    return {};
  }
  // The last accepted number is 0x32. A number in a gap of the enumeration, such as 0x0c, passes
  // this test, but MakeError finds no message for it and gives the same internal error.
  return number > kLastStored ? InternalError("unknown error")
                              : MakeError(static_cast<ResizerError>(kCodeBase + number));
}

// Being plain, the thrown error is not caught by a handler for a typed one: catch it as
// Common::Error and look at its code.
void ThrowTranslatedFileError(ResizerError code, const Common::Error& fileError,
                              const Common::ErrorSite& site) {
  throw MakeError(Translate(code, fileError), fileError, site);
}

// `site` is used only for foreign exceptions; a Common::Error keeps what it was thrown with.
Common::Error CurrentExceptionAsError(const Common::ErrorSite& site) {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. With
    // none being handled, this statement ends the process through std::terminate.
    throw;
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, the base of std::bad_alloc, or lack of
    // memory would be reported as an internal error.
    return MakeError(ResizerError::NotEnoughMemory, site);
  } catch (const std::exception& exception) {
    return InternalError(exception.what(), site);
  } catch (...) {
    return InternalError("unknown error", site);
  }
}

NewHandler::NewHandler() {
  const std::lock_guard lock(handlerScopes.mutex);
  // Only the scope that raises the count from 0 saves the earlier handler. A nested one would save
  // Handler itself, and the last scope to close would then leave it installed.
  if (handlerScopes.open++ == 0) {
    handlerScopes.previous = std::set_new_handler(&Handler);
  }
}

NewHandler::~NewHandler() {
  const std::lock_guard lock(handlerScopes.mutex);
  // With two scopes open, whichever closes first takes the count from 2 to 1 and changes nothing;
  // the other takes it to 0 and restores.
  if (--handlerScopes.open == 0) {
    std::set_new_handler(handlerScopes.previous);
  }
}

// operator new calls its handler again and again until memory is found, so leaving by an exception
// is what ends a failed allocation.
void NewHandler::Handler() {
  throw NotEnoughMemory();
}

}  // namespace resizer
