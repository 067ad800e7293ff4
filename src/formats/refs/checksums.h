// The checksums of ReFS other than CRC-32C.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace resizer {

// For each byte: rotate right by one bit, then add the byte.
uint16_t RotateAddChecksum16(uint16_t seed, ConstByteSpan data);

// The CRC-64 of NVMe: "123456789" gives 0xAE8B14860A799888.
uint64_t TableChecksum64(ConstByteSpan data);

}  // namespace resizer
