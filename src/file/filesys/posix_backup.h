// The backup streams that describe an entry of a POSIX file system. What the mode and the length
// of a link target mean in detail is each driver's own.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"
#include "file/backup_stream.h"
#include "file/dir.h"

// One le32 in the bit layout of the flags of an ext inode.
inline constexpr auto kInodeFlagsStream = static_cast<BackupStreamKind>(8);

// In the BackupStreamKind::Attributes stream of a directory.
inline constexpr uint32_t kBackupDirectoryAttribute = 0x10;

// File data travels in blocks of at most this size.
inline constexpr uint64_t kPosixBackupChunkSize = 256 * kKiB;

// Opens a BackupStreamKind::PosixAttributes stream. A device adds PosixDeviceNumbers; a symbolic
// link adds a le16 length, its target in UTF-16 and a zero unit.
struct PosixAttributesRecord {
  le32 recordSize;  // Includes what is added.
  le32 fileType;    // An EntryKind.
  le32 ownerId;
  le32 groupId;
  le32 mode;
};
static_assert(sizeof(PosixAttributesRecord) == 20);

struct PosixDeviceNumbers {
  le32 majorNumber;
  le32 minorNumber;
};
static_assert(sizeof(PosixDeviceNumbers) == 8);

// Opens each attribute of a BackupStreamKind::PosixExtendedAttributes stream. The UTF-8 name with
// its terminating zero and the value follow without padding.
struct PosixExtendedAttributeHeader {
  le16 nameSize;  // Includes the zero.
  le64 valueSize;
};
static_assert(sizeof(PosixExtendedAttributeHeader) == 10);

// The value of the two attributes that hold access-control lists: a le32 version, then entries.
inline constexpr uint32_t kPosixAclVersion = 2;
inline constexpr std::string_view kPosixAccessAclName = "system.posix_acl_access";
inline constexpr std::string_view kPosixDefaultAclName = "system.posix_acl_default";

struct PosixAclEntry {
  le16 tag;
  le16 permissions;
  le32 id;
};
static_assert(sizeof(PosixAclEntry) == 8);

// In NtStreamHeader::attributes of the sub-streams of a file with holes.
inline constexpr uint32_t kSparseStreamAttribute = 8;

// Opens a stretch of a file with holes. An empty one at the file's size closes a final hole.
struct SparseBlockHeader {
  NtStreamHeader stream;
  le64 offset;
};
static_assert(sizeof(SparseBlockHeader) == 28);

// The header of the data of a file without holes.
NtStreamHeader MakeDataHeader(uint64_t fileSize);
SparseBlockHeader MakeSparseBlockHeader(uint64_t offset, uint64_t length);

struct PosixAttributes {
  EntryKind kind = EntryKind::File;
  uint32_t ownerId = 0;
  uint32_t groupId = 0;
  uint32_t permissions = 0;
  PosixDeviceNumbers device{};          // Of a device only.
  std::u16string_view linkTarget = {};  // Of a symbolic link only.
};

// The whole stream as ext and XFS write it: the length of a link target counts UTF-16 units, of
// which at most 65534 are kept.
Bytes EncodePosixAttributes(const PosixAttributes& attributes);

// The header and the name of one extended attribute; its value follows.
Bytes EncodeExtendedAttributeName(std::string_view name, uint64_t valueSize);
