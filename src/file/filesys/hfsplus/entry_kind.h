#pragma once

#include <cstdint>
#include <optional>

#include "file/dir.h"
#include "file/filesys/hfsplus/layout.h"

namespace hfsplus {

// What a folder or file record stands for. The record's type tells a folder, since the mode may
// never have been set. Nothing for a file whose mode names a type that is not known.
inline std::optional<EntryKind> KindOf(const CatalogRecord& record) {
  if (record.IsFolder()) {
    return EntryKind::Directory;
  }
  switch (record.ModeType()) {
    case 0:
    case kModeRegular:
      return EntryKind::File;
    case kModeSymbolicLink:
      return EntryKind::FileSymLink;
    case kModeCharacterDevice:
      return EntryKind::CharacterDevice;
    case kModeBlockDevice:
      return EntryKind::BlockDevice;
    case kModeFifo:
      return EntryKind::Fifo;
    case kModeSocket:
      return EntryKind::Socket;
    default:
      return std::nullopt;
  }
}

struct DeviceNumbers {
  uint32_t majorNumber;
  uint32_t minorNumber;
};

// Sockets and FIFOs have them too. They part at bit 16, which not every writer agrees with.
inline std::optional<DeviceNumbers> DeviceNumbersOf(const CatalogRecord& record) {
  const std::optional<EntryKind> kind = KindOf(record);
  if (kind != EntryKind::CharacterDevice && kind != EntryKind::BlockDevice &&
      kind != EntryKind::Fifo && kind != EntryKind::Socket) {
    return std::nullopt;
  }
  return DeviceNumbers{record.bsd.special >> 16, record.bsd.special & 0xFFFF};
}

}  // namespace hfsplus
