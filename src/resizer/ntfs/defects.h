// How the NTFS processor reports what it cannot accept.
#pragma once

#include "common/byte_view.h"
#include "formats/ntfs/file_record.h"
#include "resizer/library/errors.h"

namespace resizer::ntfs {

// The stored layouts.
using namespace ::ntfs;

// Code that loads a structure for someone else reports its defects through a callback, so that a
// bad run list of an index is a corrupt index and one of $Bitmap a corrupt bitmap.
using ErrorCallback = OutOfBoundsHandler;

template <class Failure>
[[noreturn]] void ThrowAt(const Common::ErrorSite& site) {
  throw Failure(site);
}

inline constexpr ErrorCallback ThrowCorruptBlockBitmap = ThrowAt<CorruptBlockBitmap>;
inline constexpr ErrorCallback ThrowCorruptMFTBitmap = ThrowAt<CorruptMFTBitmap>;
inline constexpr ErrorCallback ThrowCorruptFileRecord = ThrowAt<CorruptFileRecord>;
inline constexpr ErrorCallback ThrowCorruptIndex = ThrowAt<CorruptIndex>;
inline constexpr ErrorCallback ThrowCorruptRunList = ThrowAt<CorruptRunList>;
inline constexpr ErrorCallback ThrowCorruptAttributeList = ThrowAt<CorruptAttributeList>;
inline constexpr ErrorCallback ThrowInvalidFileReference = ThrowAt<InvalidFileReference>;

inline void Require(bool condition, ErrorCallback onDefect, const Common::ErrorSite& site = {}) {
  if (!condition) [[unlikely]] {
    onDefect(site);
    __builtin_unreachable();
  }
}

// For conditions that only a fault of this code can violate.
inline void Ensure(bool condition, std::string_view what, const Common::ErrorSite& site = {}) {
  if (!condition) [[unlikely]] {
    throw InternalError(what, site);
  }
}

// Something does not fit the record or the layout that it was meant for. A resize answers by
// splitting the file or by choosing a layout that moves more.
class FullCopyingRequired : public ResizeImpossible {
 public:
  explicit FullCopyingRequired(Common::ErrorSite site = {}) : ResizeImpossible(site) {}
};

}  // namespace resizer::ntfs
