#pragma once

#include <cstdint>

// The status of a host that was killed.
inline constexpr uint32_t kKilled = 99;
