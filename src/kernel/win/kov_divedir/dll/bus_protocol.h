// The functions of the virtual-bus driver, with their inputs and outputs.
#pragma once

#include <array>

#include "common/endian.h"

namespace Kernel::KovDivedir {

enum BusFunction : uint32_t {
  FUNC_GETVERSION = 1,     // Nothing -> DriverVersionInfo.
  FUNC_GETBUSINFO = 2,     // Nothing -> BusRecordHeader and as many 32-bit device numbers as fit.
  FUNC_GETDEVICEINFO = 3,  // A 32-bit device number -> DriverDeviceInfo.
  FUNC_MOUNT = 5,          // MountRequest, its volume records, path and key -> nothing.
  FUNC_DISMOUNT = 6,       // DismountRequest -> DismountReply.
};

struct Version {
  bool operator==(const Version&) const = default;

  uint32_t major;
  uint32_t minor;
  uint32_t build;
};

// The driver must be of exactly this version.
inline constexpr Version kLibraryVersion{5, 0, 2592};

struct DriverVersionInfo {
  Version version;
  std::array<char, 256> description;
};
static_assert(sizeof(DriverVersionInfo) == 268);

struct BusRecordHeader {
  le32 size;         // Of the whole record, set by the caller.
  le32 deviceCount;  // Of the bus, also when the answer is ERROR_INSUFFICIENT_BUFFER.
};
static_assert(sizeof(BusRecordHeader) == 8);

struct DriverDeviceInfo {
  le64 volumeSize;
  uint8_t fileSystemType;
  uint8_t flags;
  le16 moreFlags;
  le32 letterMask;
  std::array<le16, 32> label;
  le16 driverValue;

  static constexpr uint8_t kReadOnly = 1;
};
static_assert(sizeof(DriverDeviceInfo) == 82);

// A part of the mount request, in bytes from its start.
struct RequestPart {
  le32 offset;
  le32 size;
};

struct MountRequest {
  le32 headerSize;
  le32 totalSize;
  le64 reserved;
  RequestPart libraryPath;  // UTF-16 without a terminator.
  RequestPart key;
  RequestPart volumes;

  static constexpr size_t kMaxKeySize = 1024;
};
static_assert(sizeof(MountRequest) == 40);

struct MountVolumeRecord {
  le32 volumeId;
  le32 flags;
  le64 changesFile;  // An inheritable handle of the calling process.

  static constexpr uint32_t kLetterIndexMask = 0x1F;
  static constexpr uint32_t kReadOnly = 0x20;
  static constexpr uint32_t kOption = 0x40;
};
static_assert(sizeof(MountVolumeRecord) == 16);

struct DismountRequest {
  le32 device;
  le32 flags;

  static constexpr uint32_t kSave = 1;
  static constexpr uint32_t kNoPassword = 2;
};
static_assert(sizeof(DismountRequest) == 8);

struct DismountReply {
  le64 changesFile;  // A handle that the caller now owns, or 0.
  le32 letterMask;
  le32 unused;
};
static_assert(sizeof(DismountReply) == 16);

}  // namespace Kernel::KovDivedir
