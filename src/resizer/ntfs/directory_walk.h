// Choosing files by walking the directory tree.
#pragma once

#include <cstdint>

#include "resizer/ntfs/file.h"
#include "resizer/ntfs/file_filter.h"

namespace resizer {
class FileEnumerator;
}

namespace resizer::ntfs {

// Shows `enumerator` the files that `earlier` keeps, depth first, and answers the records to keep.
// Metafiles are kept without asking; a file with several names is kept if any of them is.
Bitmap SelectFiles(const Volume& volume, FileEnumerator& enumerator, uint32_t identifier,
                   const FileFilter& earlier, bool excludePagefiles);

// The paging, hibernation and swap files of the root directory, sorted.
FileList ListPagefiles(const Volume& volume);

}  // namespace resizer::ntfs
