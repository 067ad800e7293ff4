/*
 * Shows a single FAT directory entry through the generic file interface, working from its own
 * copies of the entry and the path, so it does not depend on the directory buffer once it is
 * constructed.
 */
#pragma once

#include <string>

#include "file/dir.h"
#include "resizer/fat/directory_entries.h"

namespace resizer {

// One directory entry as an enumerator sees it.
class FatFileInfo final : public BackupFileInfo {
 public:
  // `run` is the entry preceded by its long name; `position` its byte offset in the volume.
  FatFileInfo(uint32_t enumeratorId, std::u16string_view parentPath, FatEntries run,
              uint64_t position, uint64_t allocation);

  uint32_t EnumeratorId() override { return enumeratorId_; }
  std::u16string_view FullPath() override { return path_; }

  void Next() override;
  std::unique_ptr<file_identifier> GetIdentifier() override { return nullptr; }
  // With the parent /a and the name b.txt, the path is /a/b.txt and nameOffset_ is 3.
  std::u16string_view FileName() override { return FullPath().substr(nameOffset_); }
  std::u16string_view ShortName() override { return shortName_; }
  uint64_t Size() override { return entry_.size; }
  uint64_t SizeOnDisk() override { return allocation_; }
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  uint32_t DOSAttributes() override { return entry_.attributes; }
  bool IsHidden() override { return (entry_.attributes & fat::attribute::kHidden) != 0; }
  // FAT has no inode numbers; the byte position of the entry serves instead, as no two entries of
  // a volume share one.
  uint64_t InodeId() override { return position_; }

 private:
  const uint32_t enumeratorId_;
  const fat::DirectoryEntry entry_;
  const uint64_t position_;
  const uint64_t allocation_;
  // Must stay declared before nameOffset_, which is initialised from its length while it still
  // ends in the slash.
  std::u16string path_;
  const size_t nameOffset_;
  std::u16string shortName_;
};

}  // namespace resizer
