#include "backup/spill_file.h"

namespace backupmedia {

// The library has no directories of its own on this system.
std::unique_ptr<rio_dir> OpenTemporaryDir() {
  return nullptr;
}

}  // namespace backupmedia
