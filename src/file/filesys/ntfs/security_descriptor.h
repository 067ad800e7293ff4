#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace ntfs {

// Two access control lists of the largest size, and room for the header and two SIDs.
inline constexpr uint64_t kMaxSecurityDescriptorSize = 2 * 64 * kKiB + 4 * kKiB;

// Stands in for a file that has none: full access for the system and the administrators.
Bytes DefaultSecurityDescriptor();

// The parent's owner, group and inheritable entries, padded to at least the parent's length. None
// when the parent's descriptor is not a self-relative one.
std::optional<Bytes> InheritSecurity(ConstByteSpan parent, bool isDirectory);

}  // namespace ntfs
