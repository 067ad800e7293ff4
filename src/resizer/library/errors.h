#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace resizer {

// The failures of the image layer and the file-system processors. Images store the low byte.
enum class ResizerError : uint32_t {
  Internal = 0x70001,
  NotEnoughMemory = 0x70002,
  ReadError = 0x70003,
  WriteError = 0x70004,
  InvalidFileSystem = 0x70005,
  InvalidPartitionSize = 0x70006,
  FormatImpossible = 0x70007,
  ResizeImpossible = 0x70008,
  UnableToSetVolumeLabel = 0x70009,
  UnsupportedFileSystemVersion = 0x7000a,
  CorruptFAT = 0x7000b,
  CorruptDirectory = 0x7000e,
  InvalidFileSize = 0x7000f,
  UnsupportedFileSystem = 0x70010,
  CorruptGroupDescriptor = 0x70011,
  CorruptInode = 0x70012,
  InconsistentLinkCount = 0x70013,
  InvalidBlockList = 0x70014,
  DiskFull = 0x70015,
  CorruptBlockBitmap = 0x70016,
  CorruptInodeBitmap = 0x70017,
  CorruptMFTBitmap = 0x70018,
  CorruptFileRecord = 0x70019,
  InvalidFileReference = 0x7001a,
  CorruptAttributeList = 0x7001b,
  CorruptRunList = 0x7001c,
  CorruptNode = 0x7001d,
  UnfinishedTransactions = 0x7001e,
  UnsupportedImageVersion = 0x7001f,
  CorruptImage = 0x70020,
  SnapshotError = 0x70021,
  Canceled = 0x70022,
  BadBlocks = 0x70023,
  CorruptIndex = 0x70025,
  LimitOf32Bit = 0x70026,
  EncryptionFailed = 0x70027,
  DedupInvalid = 0x70029,
  NothingToBackup = 0x7002b,
  SectorNotStored = 0x7002c,
  SectorSizeMismatch = 0x7002d,
  InconsistentBackup = 0x70030,
  CannotFreeSpace = 0x70031,
  ArchiveClosed = 0x70032,
  CommitPassedOver = 0x70033,
};

// A plain error with the code's own message.
Common::Error MakeError(ResizerError code, const Common::ErrorSite& site = {});
Common::Error MakeError(ResizerError code, const Common::Error& cause,
                        const Common::ErrorSite& site = {});

// `throw InternalError("queue overflowed")` reads "Internal error: queue overflowed".
Common::Error InternalError(std::string_view what, const Common::ErrorSite& site = {});

// The error whose code is 0x70000 + number; none for 0, an internal error for an unknown number.
Common::Error DecodeResizerError(uint32_t number);

// Throws a plain error with `fileError` as its cause. A full disk, lack of memory, cancellation
// and, when `code` is ReadError, a corrupted file keep their meaning; the rest becomes `code`.
[[noreturn]] void ThrowTranslatedFileError(ResizerError code, const Common::Error& fileError,
                                           const Common::ErrorSite& site = {});

// Inside a catch block: the exception as an error. Foreign exceptions become NotEnoughMemory or
// an internal error.
Common::Error CurrentExceptionAsError(const Common::ErrorSite& site = {});

// An error that can be caught by its type: `throw CorruptImage();`. MakeError with the same code
// gives one that cannot, and so does a trip through a job queue or a returned Common::Error.
template <ResizerError kCode>
class TypedError : public Common::Error {
 public:
  explicit TypedError(const Common::ErrorSite& site = {}) : Error(MakeError(kCode, site)) {}
  explicit TypedError(const Common::Error& cause, const Common::ErrorSite& site = {})
      : Error(MakeError(kCode, cause, site)) {}
};

using NotEnoughMemory = TypedError<ResizerError::NotEnoughMemory>;
using ReadError = TypedError<ResizerError::ReadError>;
using InvalidFileSystem = TypedError<ResizerError::InvalidFileSystem>;
using InvalidPartitionSize = TypedError<ResizerError::InvalidPartitionSize>;
using FormatImpossible = TypedError<ResizerError::FormatImpossible>;
using ResizeImpossible = TypedError<ResizerError::ResizeImpossible>;
using UnableToSetVolumeLabel = TypedError<ResizerError::UnableToSetVolumeLabel>;
using CorruptFAT = TypedError<ResizerError::CorruptFAT>;
using CorruptDirectory = TypedError<ResizerError::CorruptDirectory>;
using InvalidFileSize = TypedError<ResizerError::InvalidFileSize>;
using DiskFull = TypedError<ResizerError::DiskFull>;
using CorruptBlockBitmap = TypedError<ResizerError::CorruptBlockBitmap>;
using CorruptMFTBitmap = TypedError<ResizerError::CorruptMFTBitmap>;
using CorruptFileRecord = TypedError<ResizerError::CorruptFileRecord>;
using InvalidFileReference = TypedError<ResizerError::InvalidFileReference>;
using CorruptAttributeList = TypedError<ResizerError::CorruptAttributeList>;
using CorruptRunList = TypedError<ResizerError::CorruptRunList>;
using CorruptNode = TypedError<ResizerError::CorruptNode>;
using UnsupportedImageVersion = TypedError<ResizerError::UnsupportedImageVersion>;
using CorruptImage = TypedError<ResizerError::CorruptImage>;
using SnapshotError = TypedError<ResizerError::SnapshotError>;
using Canceled = TypedError<ResizerError::Canceled>;
using BadBlocks = TypedError<ResizerError::BadBlocks>;
using CorruptIndex = TypedError<ResizerError::CorruptIndex>;
using LimitOf32Bit = TypedError<ResizerError::LimitOf32Bit>;
using DedupInvalid = TypedError<ResizerError::DedupInvalid>;
using NothingToBackup = TypedError<ResizerError::NothingToBackup>;
using SectorNotStored = TypedError<ResizerError::SectorNotStored>;
using SectorSizeMismatch = TypedError<ResizerError::SectorSizeMismatch>;
using ArchiveClosed = TypedError<ResizerError::ArchiveClosed>;

// The change cannot be made within the present layout.
class ResizeRequired : public ResizeImpossible {
 public:
  explicit ResizeRequired(const Common::ErrorSite& site = {}) : ResizeImpossible(site) {}
};

// The sequential chunk map was given a random-access map.
class IsRandomAccessStream : public Common::Error {
 public:
  explicit IsRandomAccessStream(const Common::ErrorSite& site = {})
      : Error(InternalError("random access stream is not supported", site)) {}
};

enum class FSType : uint32_t;

// The volume is of the processor's kind, but its superblock is unusable. The code is
// InvalidPartitionSize, UnsupportedFileSystemVersion or LimitOf32Bit.
class ErrorInSuperblock : public Common::Error {
 public:
  explicit ErrorInSuperblock(ResizerError code, const Common::ErrorSite& site = {})
      : Error(MakeError(code, site)) {}

  FSType fsType{};  // Filled in by detection, not by the processor that throws.
};

// While any of these scopes is open, on any thread, a failed allocation anywhere in the process
// throws NotEnoughMemory. Scopes may close in any order; the last restores the earlier handler.
class NewHandler {
 public:
  NewHandler();
  NewHandler(const NewHandler&) = delete;
  NewHandler& operator=(const NewHandler&) = delete;
  ~NewHandler();

  [[noreturn]] static void Handler();
};

// The body of an entry point that returns its failure: runs `work` under a NewHandler.
template <typename Work>
[[nodiscard]] Common::Error CatchErrors(Work&& work) {
  const NewHandler newHandler;
  try {
    work();
    return {};
  } catch (...) {
    return CurrentExceptionAsError();
  }
}

}  // namespace resizer
