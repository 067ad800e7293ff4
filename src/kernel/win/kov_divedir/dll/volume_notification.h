// Tells programs and the Shell that drive letters came or went. Bit 0 of a mask is A. Failures are
// ignored.
#pragma once

#include <cstdint>

namespace Kernel::KovDivedir::Dll {

// Takes at least three seconds.
void NotifyVolumeArrival(uint32_t letterMask);
void NotifyVolumeRemoveComplete(uint32_t letterMask);

}  // namespace Kernel::KovDivedir::Dll
