// The change journal of a volume of the running system.
#pragma once

#include <memory>
#include <string>

#include "file/usn.h"

// `volumeRoot` ends with a backslash. Both open the volume, and throw Common::Error.
std::unique_ptr<UsnJournal> OpenUsnJournal(const std::u16string& volumeRoot);
std::unique_ptr<FileRecordInfoReader> OpenFileRecordInfoReader(const std::u16string& volumeRoot);
