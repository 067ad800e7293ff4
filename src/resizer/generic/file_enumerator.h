#pragma once

#include <cstdint>

#include "file/dir.h"

namespace resizer {

// Any value other than these five cancels the traversal.
enum class FileSelection : int32_t {
  Include = 0,  // A directory without its content.
  IncludeAndAskAboutContent = 1,
  IncludeWithContent = 2,  // The content is not asked about.
  Exclude = 3,
  // Excludes a file. A directory is included only if some of its content is.
  AskAboutContent = 4,
};

// Chooses the files of a partial backup or restore.
class FileEnumerator {
 public:
  virtual ~FileEnumerator() = default;

  // `item` is valid only during the call.
  virtual FileSelection Select(BackupFileInfo& item) = 0;
};

}  // namespace resizer
