// Checks of the stored structures of v1_layout.h.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "formats/refs/v1_layout.h"

namespace refs::v1 {

// Whether `page`, 16 KiB, is an intact superblock or checkpoint that belongs at page `number`.
bool IsValidSuperblock(ConstByteSpan page, uint64_t number);
bool IsValidCheckpoint(ConstByteSpan page, uint64_t number);

// The checksum that a self reference holds: that of the page with the reference's 24 bytes zeroed.
uint64_t SelfChecksum(ConstByteSpan page, uint32_t referenceOffset);

}  // namespace refs::v1
