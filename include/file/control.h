// The records of the control requests (file_object::IOCTL) that files and directories answer. The
// outcome of a request is the receiver's stored error. Fields marked "out" are the answer.
// Times are milliseconds since 1970; setting a time to 0 leaves it as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "file/backup_stream.h"
#include "file/dir.h"
#include "file/file.h"
#include "file/usn.h"

// Requests to files.

struct AllocatedRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const AllocatedRange&) const = default;
};
using AllocationMap = std::vector<AllocatedRange>;

// Which parts of a byte range take up space.
struct AllocationMapRequest : ControlRecord<"ALCM"> {
  uint64_t offset = 0;
  uint64_t length = 0;
  AllocationMap map;  // Out, in ascending order.
};

// How much of each block of the file takes up space. The answer may end before the file does.
struct AllocationInfoRequest : ControlRecord<"ALCI"> {
  int64_t position = 0;             // The first byte asked for; out: the end of the answer.
  int64_t allocationUnit = 0;       // Out.
  int64_t block = 0;                // Out: a multiple of the allocation unit.
  std::vector<uint64_t> allocated;  // Out: bytes for each block; the last block may be short.
};

// Gives a byte range back to the file system; it reads as zeros afterwards.
struct SparseDataRequest : ControlRecord<"SDAT"> {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where on the volume the data at the current position lies.
struct VolumeSectorRequest : ControlRecord<"GSEC"> {
  int64_t sector = 0;        // Out: -1 inside a sparse range.
  uint64_t sectorCount = 0;  // Out: how many follow without a gap.
  bool valid = false;        // Out: set by Windows files, cleared by the file-system drivers.
};

struct SetFileTimesRequest : ControlRecord<"SFTM"> {
  uint64_t modification = 0;
  uint64_t creation = 0;
  uint64_t access = 0;
};

// The flags of a file of a POSIX file system, in the bit layout of the flags of an ext inode.
struct InodeFlagsRequest : ControlRecord<"GUFL"> {
  uint32_t flags = 0;  // Out.
};

// Sent to a directory, it applies to the directory itself and not to its entries.
struct CompressionRequest : ControlRecord<"CMPR"> {
  bool compress = false;
};

// A Windows control code for the file's handle. A failure is not stored in the file.
struct DeviceControlRequest : ControlRecord<"WIOC"> {
  uint32_t code = 0;
  ConstByteSpan input;
  ByteSpan output;
  uint32_t bytesReturned = 0;  // Out.
  uint32_t windowsError = 0;   // Out: 0 on success.
};

struct PriorityHintRequest : ControlRecord<"SPHI"> {
  uint32_t hint = 0;
};

// Makes the first `length` bytes of a file contiguous (FAT driver).
struct DefragmentRequest : ControlRecord<"DFRG"> {
  int64_t length = 0;
};

// Requests to iterators.

// The security of the current entry: a serialised SecurityDescriptorList from a Windows directory,
// one security descriptor from a file-system driver.
struct GetRawSecurityRequest : ControlRecord<"GRSQ"> {
  Bytes security;  // Out.
};

// Requests to directories. Names are resolved against the directory.

// Takes `security` in the form that the same kind of directory answers to "GRSQ".
struct SetRawSecurityRequest : ControlRecord<"SRSQ"> {
  std::u16string_view name;
  ConstByteSpan security;
};

// Credentials for the network location of the directory, or of `path`. What is absent is left to
// the system, which then uses that of the current user.
struct SetPasswordRequest : ControlRecord<"SPWD"> {
  std::optional<std::u16string_view> userName;
  std::optional<std::u16string_view> password;
  std::optional<std::u16string_view> path;
};

struct ReparsePointRequest : ControlRecord<"REPP"> {
  std::u16string_view name;
  ByteSpan buffer;
  uint32_t bytesReturned = 0;  // Out.
};

// A host directory answers the path, a file-system driver the id.
struct SystemPathRequest : ControlRecord<"GSYP"> {
  uint32_t handlerId = 0;  // Out.
  std::u16string path;     // Out.
};

// Opens a file for reading with the backup privilege.
struct OpenForBackupRequest : ControlRecord<"OFBS"> {
  std::u16string_view name;
  bool share = false;
  std::unique_ptr<rio_file> file;  // Out.
};

struct BackupRequest : ControlRecord<"BKUP"> {
  BackupParameters parameters;
  const file_identifier* entry = nullptr;  // Null for the directory itself.
};

struct RestoreRequest : ControlRecord<"RSTR"> {
  RestoreParameters parameters;
  std::optional<std::u16string_view> name;  // Absent for the directory itself.
};

struct SetEntryTimesRequest : ControlRecord<"STME"> {
  std::u16string_view name;
  uint64_t modification = 0;
  uint64_t creation = 0;
  uint64_t access = 0;
};

struct SetShortNameRequest : ControlRecord<"SSFN"> {
  std::u16string_view name;
  std::u16string_view shortName;
};

// Moves a local entry at the next restart of the system, or deletes it if there is no new name.
struct PendingRenameRequest : ControlRecord<"PDRN"> {
  std::u16string_view name;
  std::optional<std::u16string_view> newName;
};

struct EncryptionRequest : ControlRecord<"CRPT"> {
  std::u16string_view name;
  bool encrypt = false;
};

struct FileSystemNameRequest : ControlRecord<"GFST"> {
  std::u16string name;  // Out: "NTFS", for example.
};

struct FileRecordInfoReaderRequest : ControlRecord<"FREI"> {
  std::unique_ptr<FileRecordInfoReader> reader;  // Out; a failure leaves it as it was.
};

struct UsnJournalRequest : ControlRecord<"USNJ"> {
  std::unique_ptr<UsnJournal> journal;  // Out; a failure leaves it as it was.
};

// Requests that the directories of a file-system driver hand on to the driver.

// The first sector of the data of the entry that an iterator of the same driver stands on.
struct PhysicalLocationRequest : ControlRecord<"GPHL"> {
  i_dir::iterator* entry = nullptr;
  uint64_t sector = 0;  // Out.
};

// The volume is about to go away.
struct DismountVolumeRequest : ControlRecord<"DMNT"> {};

// Puts one or two files into the first slots of the root directory (FAT driver).
struct MakeFilesFirstRequest : ControlRecord<"MKFF"> {
  std::u16string_view first;
  std::optional<std::u16string_view> second;
};

// Reads or sets whether the volume's metadata files are hidden (NTFS driver).
struct HideSystemFilesRequest : ControlRecord<"SYPR"> {
  bool set = false;
  bool value = false;  // Out unless `set`.
};
