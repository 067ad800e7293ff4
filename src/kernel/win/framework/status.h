// The 32-bit statuses of the driver framework and of the exports.
#pragma once

#include "common/error.h"

namespace Kernel {

// 0, a Win32 error code, or one of the framework's own codes.
using Status = uint32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kNotInitialized = 0xE0000001;
inline constexpr Status kAlreadyOpen = 0xE0000002;
inline constexpr Status kThreadAlreadyStarted = 0xE0000003;
inline constexpr Status kVersionMismatch = 0xE0000009;
// ERROR_GEN_FAILURE: a failure that has no Win32 code.
inline constexpr Status kGeneralFailure = 31;

namespace General::Error {

// The first system code in the chain; E_UNEXPECTED when it has none, 0 for success.
uint32_t HresultFromError(const Common::Error& error);

Status Win32FromHresult(uint32_t result);

// Never 0 for a failure, whatever system code it wraps.
Status StatusFromError(const Common::Error& error);

}  // namespace General::Error
}  // namespace Kernel
