// Self-relative security descriptors and their shared storage in $Secure.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"

namespace ntfs {

inline constexpr uint8_t kDescriptorRevision = 1;
inline constexpr uint16_t kDescriptorDaclPresent = 0x0004;
inline constexpr uint16_t kDescriptorSelfRelative = 0x8000;

// Offsets count from the descriptor's start; zero means absent.
struct SecurityDescriptorHeader {
  uint8_t revision;
  uint8_t reserved;
  le16 control;
  le32 ownerOffset;
  le32 groupOffset;
  le32 saclOffset;
  le32 daclOffset;
};
static_assert(sizeof(SecurityDescriptorHeader) == 20);

inline constexpr uint8_t kAclRevision = 2;

struct AclHeader {
  uint8_t revision;
  uint8_t reserved1;
  le16 size;  // With this header.
  le16 entryCount;
  le16 reserved2;
};
static_assert(sizeof(AclHeader) == 8);

// AceHeader::flags.
inline constexpr uint8_t kAceObjectInherit = 0x01;
inline constexpr uint8_t kAceContainerInherit = 0x02;
inline constexpr uint8_t kAceNoPropagate = 0x04;
inline constexpr uint8_t kAceInheritanceFlags = 0x1F;

// An access mask and a SID follow.
struct AceHeader {
  uint8_t type;
  uint8_t flags;
  le16 size;  // With this header.
};
static_assert(sizeof(AceHeader) == 4);

// The 32-bit sub-authorities follow.
struct SidHeader {
  uint8_t revision;
  uint8_t subAuthorityCount;
  uint8_t authority[6];  // Big-endian.
};
static_assert(sizeof(SidHeader) == 8);

// The stream alternates between a block of entries and a copy of that block.
inline constexpr std::u16string_view kSecurityStreamName = u"$SDS";
inline constexpr uint32_t kSecurityBlockSize = 0x40000;
inline constexpr uint32_t kSecurityEntryAlignment = 16;
inline constexpr uint32_t kFirstSecurityId = 256;

// Precedes each descriptor in $SDS, and is the data of its entries in $SII and $SDH.
struct SecurityEntryHeader {
  le32 hash;
  le32 securityId;
  le64 offset;  // Of this header in $SDS.
  le32 length;  // With this header.
};
static_assert(sizeof(SecurityEntryHeader) == 20);

// The key of $SDH.
struct SecurityHashKey {
  le32 hash;
  le32 securityId;
};
static_assert(sizeof(SecurityHashKey) == 8);

// The hash under which $SDH files a descriptor. Bytes after the last whole word do not count.
uint32_t SecurityHash(ConstByteSpan descriptor);

}  // namespace ntfs
