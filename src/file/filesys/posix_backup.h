// The backup streams that describe an entry of a POSIX file system. What the mode and the length
// of a link target mean in detail is each driver's own.
#pragma once

#include "common/endian.h"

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
