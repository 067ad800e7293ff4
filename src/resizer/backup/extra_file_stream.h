#pragma once

#include <memory>

#include "file/file.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_lock.h"

namespace resizer {

// A stored extra file as a read-only file. The caller holds the image lock.
std::unique_ptr<ri_file> OpenExtraFileStream(ri_file& archive, std::shared_ptr<ImageLock> lock,
                                             const ExtraFileItem& file);

}  // namespace resizer
