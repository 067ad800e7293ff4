// The errors of mounting and saving. They have no message, and reach only the trace log.
#pragma once

#include "common/error.h"

namespace Kernel::KovDivedir::Mount {

enum class MountError : uint32_t {
  LowerLayer = 0x2500001,
  Preparation = 0x2500002,
  NotAPartition = 0x2500004,
  OpenArchive = 0x2500005,
  NoWorkingDirectory = 0x2500006,
  OpenWorkingDirectory = 0x2500007,
  NoFileName = 0x2500009,
  BadParameterRecord = 0x250000A,
  Save = 0x250000B,
  // The partition that a save belongs to is no longer in the archive.
  PartitionGone = 0x250000C,
};

inline Common::Error MakeMountError(MountError code, const Common::Error& cause = {},
                                    const Common::ErrorSite& site = {}) {
  return Common::Error(site, code).Add(cause);
}

inline Common::Error MakePathError(MountError code, std::u16string_view path,
                                   const Common::Error& cause, const Common::ErrorSite& site = {}) {
  return Common::Error(site, code, u"", {{"Path", path}}).Add(cause);
}

// Throws `code` over a failure.
inline void ThrowIfError(const Common::Error& error, MountError code = MountError::LowerLayer,
                         const Common::ErrorSite& site = {}) {
  if (error) {
    throw MakeMountError(code, error, site);
  }
}

}  // namespace Kernel::KovDivedir::Mount
