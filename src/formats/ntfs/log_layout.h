// The two restart pages at the start of $LogFile.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/endian.h"
#include "formats/ntfs/fixups.h"

namespace ntfs {

inline constexpr uint32_t kRestartPageMagic = FourCharacterTag("RSTR");
inline constexpr uint32_t kCheckedPageMagic = FourCharacterTag("CHKD");  // Left by a disk check.
inline constexpr uint32_t kLogRecordPageMagic = FourCharacterTag("RCRD");

struct RestartPageHeader {
  MultiSectorHeader protection;
  le64 diskCheckLsn;
  le32 systemPageSize;  // That of a restart page.
  le32 logPageSize;
  le16 restartAreaOffset;
  le16 minorVersion;
  le16 majorVersion;
};
static_assert(sizeof(RestartPageHeader) == kRestartPageArrayOffset);

// Ends a list of clients.
inline constexpr uint16_t kNoLogClient = 0xFFFF;

struct RestartArea {
  le64 currentLsn;
  le16 clientCount;
  le16 firstFreeClient;
  le16 firstUsedClient;
  le16 flags;
  le32 sequenceNumberBits;
  le16 length;             // With the clients. From version 1.1 on.
  le16 clientArrayOffset;  // From the start of the area. From version 1.1 on.
  le64 fileSize;
  le32 lastLsnDataLength;
  le16 recordHeaderLength;
  le16 pageDataOffset;
};
static_assert(sizeof(RestartArea) == 40);

inline constexpr std::u16string_view kFileSystemLogClient = u"NTFS";

struct LogClientRecord {
  le64 oldestLsn;
  le64 restartLsn;
  le16 previous;
  le16 next;
  le16 sequenceNumber;
  std::array<uint8_t, 6> reserved;
  le32 nameSize;  // In bytes.
  std::array<le16, 64> name;
};
static_assert(sizeof(LogClientRecord) == 160);

}  // namespace ntfs
