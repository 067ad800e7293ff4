// The values of the attributes that describe a file or the volume.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/endian.h"
#include "formats/ntfs/file_record.h"

namespace ntfs {

// In ticks of 100 ns since 1601.
struct FileTimes {
  le64 creation;
  le64 modification;
  le64 recordChange;
  le64 access;
};
static_assert(sizeof(FileTimes) == 32);

// The file attributes of StandardInformation and FileNameHeader.
inline constexpr uint32_t kFileReadOnly = 0x0001;
inline constexpr uint32_t kFileHidden = 0x0002;
inline constexpr uint32_t kFileSystem = 0x0004;
inline constexpr uint32_t kFileDosDirectory = 0x0010;  // Never stored: see kFileIsDirectory.
inline constexpr uint32_t kFileArchive = 0x0020;
inline constexpr uint32_t kFileTemporary = 0x0100;
inline constexpr uint32_t kFileSparse = 0x0200;
inline constexpr uint32_t kFileReparsePoint = 0x0400;
inline constexpr uint32_t kFileCompressed = 0x0800;
inline constexpr uint32_t kFileOffline = 0x1000;
inline constexpr uint32_t kFileNotContentIndexed = 0x2000;
inline constexpr uint32_t kFileEncrypted = 0x4000;
inline constexpr uint32_t kFileIsDirectory = 0x10000000;

struct StandardInformation {
  FileTimes times;
  le32 fileAttributes;
  le32 maximumVersions;
  le32 versionNumber;
  le32 classId;
};
static_assert(sizeof(StandardInformation) == 48);

// The longer form of version 3.0 and later.
struct StandardInformationV3 : StandardInformation {
  le32 ownerId;
  le32 securityId;
  le64 quotaCharged;
  le64 journalSequenceNumber;
};
static_assert(sizeof(StandardInformationV3) == 72);

enum class NameSpace : uint8_t { Posix = 0, Win32 = 1, Dos = 2, Win32AndDos = 3 };

inline constexpr uint32_t kMaxNameLength = 255;

// A $FILE_NAME value, which is also the key of a directory's index entry. The name follows.
struct FileNameHeader {
  le64 parentReference;
  FileTimes times;
  le64 allocatedSize;
  le64 dataSize;
  le32 fileAttributes;
  le32 reparseTag;
  uint8_t nameLength;  // In UTF-16 units.
  NameSpace nameSpace;
};
static_assert(sizeof(FileNameHeader) == 66);

// A version has the major number in its high byte.
inline constexpr uint16_t kVersion1_2 = 0x0102;
inline constexpr uint16_t kVersion3_0 = 0x0300;

inline constexpr uint16_t kVolumeDirty = 0x0001;

struct VolumeInformation {
  le64 reserved;
  uint8_t majorVersion;
  uint8_t minorVersion;
  le16 flags;
};
static_assert(sizeof(VolumeInformation) == 12);

using ObjectId = std::array<uint8_t, 16>;

// AttributeDefinition::flags.
inline constexpr uint32_t kDefinitionIndexable = 0x02;
inline constexpr uint32_t kDefinitionMustBeResident = 0x40;
inline constexpr uint32_t kDefinitionLogNonResident = 0x80;

// One record of $AttrDef.
struct AttributeDefinition {
  std::array<le16, 64> name;
  StoredAttributeType type;
  le32 displayRule;
  le32 collationRule;
  le32 flags;
  le64 minimumSize;
  le64 maximumSize;
};
static_assert(sizeof(AttributeDefinition) == 160);

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t kReparseTagSymbolicLink = 0xA000000C;
inline constexpr uint32_t kReparseTagClusterVolume = 0x80000009;
inline constexpr uint32_t kReparseTagWof = 0x80000017;
inline constexpr uint32_t kReparseTagNameSurrogate = 0x20000000;  // A bit of every tag.
inline constexpr uint32_t kMaxReparseSize = 16384;

// What every $REPARSE_POINT value begins with.
struct ReparseHeader {
  le32 tag;
  le16 dataLength;  // Of what follows this header.
  le16 reserved;
};
static_assert(sizeof(ReparseHeader) == 8);

// A junction. The names follow; their offsets and lengths are in bytes from the end of this header.
struct MountPointHeader : ReparseHeader {
  le16 substituteNameOffset;
  le16 substituteNameLength;
  le16 printNameOffset;
  le16 printNameLength;
};
static_assert(sizeof(MountPointHeader) == 16);

inline constexpr uint32_t kSymbolicLinkRelative = 1;

struct SymbolicLinkHeader : MountPointHeader {
  le32 flags;
};
static_assert(sizeof(SymbolicLinkHeader) == 20);

inline constexpr std::u16string_view kEfsStreamName = u"$EFS";

}  // namespace ntfs
