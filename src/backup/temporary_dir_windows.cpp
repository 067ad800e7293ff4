#include "backup/spill_file.h"
#include "file/windows/host_dir.h"

namespace backupmedia {

std::unique_ptr<rio_dir> OpenTemporaryDir() {
  const auto current = CreateCurrentDir();
  return current ? current->OpenSpecialDir(SpecialDir::Temporary) : nullptr;
}

}  // namespace backupmedia
