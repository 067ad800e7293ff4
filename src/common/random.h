#pragma once

#include <array>
#include <string>

#include "common/bytes.h"
#include "common/endian.h"

// Fills the buffer from the system's cryptographic generator. When that fails, a strict call
// answers false and any other falls back to pseudo-random bytes. Keys and salts must be strict.
bool GenerateRandomBytes(ByteSpan buffer, bool strict);

// Laid out as Windows stores it.
struct Guid {
  le32 data1;
  le16 data2;
  le16 data3;
  std::array<uint8_t, 8> data4;

  bool operator==(const Guid& other) const { return EqualBytes(AsBytes(*this), AsBytes(other)); }
};
static_assert(sizeof(Guid) == 16);

// Makes a random version-4 UUID. Answers false, leaving `guid` alone, unless `reserved` is 0.
bool GenerateGuid(Guid& guid, uint64_t reserved = 0);

// Upper case, without braces.
std::string GuidToString(const Guid& guid);
