// The reparse data of junctions and symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"

namespace ntfs {

// FileError::Create when the target is too long.
Bytes MakeJunctionData(std::u16string_view target);

// The target as a Win32 path, or as it is stored when the link is relative. FileError::Open for
// any other kind of reparse point, and for an absolute target outside the DOS device namespace.
std::u16string ParseLinkTarget(ConstByteSpan reparseData);

}  // namespace ntfs
