/*
 * Turns one FAT directory entry into the path, names, kind and times that an enumerator asks for:
 * the constructor puts the path together once, and the accessors convert the stored fields at each
 * call.
 */
#include "resizer/fat/file_info.h"

#include <bit>

#include "common/file_error.h"
#include "common/text.h"
#include "formats/fat/names.h"
#include "resizer/library/fat_time.h"

namespace resizer {
namespace {

// The parts of a long name lie on disk last part first, hence the reverse walk. A 15-character
// name has its last two characters, a NUL and padding in the first stored part; cutting at the NUL
// removes the padding.
std::u16string LongNameOf(FatEntries parts) {
  std::u16string name;
  for (auto stored = parts.rbegin(); stored != parts.rend(); ++stored) {
    auto part = std::bit_cast<fat::LongNameEntry>(*stored);
    for (size_t i = 0; i < part.kCharacters; ++i) {
      name += part.Character(i).Value();
    }
  }
  return std::u16string(UpToNul<char16_t>(name));
}

}  // namespace

FatFileInfo::FatFileInfo(uint32_t enumeratorId, std::u16string_view parentPath, FatEntries run,
                         uint64_t position, uint64_t allocation)
    : enumeratorId_(enumeratorId),
      entry_(run.back()),
      position_(position),
      allocation_(allocation),
      path_(std::u16string(parentPath) + u'/'),
      nameOffset_(path_.size()) {
  // A run of one entry has no long name: the short name goes into the path and shortName_ stays
  // empty.
  if (run.size() > 1) {
    path_ += LongNameOf(run.first(run.size() - 1));
    shortName_ = fat::ShortNameToDisplay(entry_);
  } else {
    path_ += fat::ShortNameToDisplay(entry_);
  }
}

void FatFileInfo::Next() {
  Guard([] { throw MakeError(FileError::NotSupported); });
}

EntryKind FatFileInfo::FileType() {
  return entry_.IsDirectory() ? EntryKind::Directory : EntryKind::File;
}

uint64_t FatFileInfo::ModificationTime() {
  return ConvertFATTime(entry_.writeDate, entry_.writeTime);
}

uint64_t FatFileInfo::CreationTime() {
  return ConvertFATTime(entry_.creationDate, entry_.creationTime, entry_.creationHundredths);
}

uint64_t FatFileInfo::AccessTime() {
  // FAT keeps no time of day for the last access, so 0 stands in for it.
  return ConvertFATTime(entry_.accessDate, 0);
}

}  // namespace resizer
