// What this library needs of the operating system beyond the public headers of this folder.
// platform_windows.cpp and platform_linux.cpp implement it.
#pragma once

#include <string>

#include "common/bytes.h"

namespace Common::platform {

// Marks an HRESULT that wraps an NTSTATUS.
inline constexpr uint32_t kNtStatusFacilityBit = 0x10000000;

// The system's message for an HRESULT as the system gives it; empty when it has none.
std::u16string SystemMessage(uint32_t result);

// Fills the buffer from the cryptographic generator.
bool SystemRandomBytes(ByteSpan buffer);

}  // namespace Common::platform
