#pragma once

#include <cstdint>
#include <memory>

#include "backup/archive_callback.h"
#include "backup/archive_struct_helper.h"
#include "file/control.h"

namespace backupmedia {

// What the reader and the writer of one volume set share.
struct ArchiveBase {
  explicit ArchiveBase(std::unique_ptr<ArchiveCallback> callback) : callback(std::move(callback)) {}

  // Hands the credentials that the callback answered with, if any, to `receiver` and returns the
  // outcome.
  Common::Error PassCredentials(file_object& receiver) const;

  std::unique_ptr<ArchiveCallback> callback;  // May be null.
  VolumeTable volumes;
  uint64_t archiveId = 0;
};

}  // namespace backupmedia
