// Checksums. To continue one over more data, pass the previous result as `running`.
#pragma once

#include "common/bytes.h"

// RFC 1950.
uint32_t Adler32(ConstByteSpan data, uint32_t running = 1);

// The CRC-32 of zlib.
uint32_t Crc32(ConstByteSpan data, uint32_t running = 0);

// The standard CRC-32C, inversions included: "123456789" gives 0xE3069283.
uint32_t Crc32c(ConstByteSpan data, uint32_t running = 0);
