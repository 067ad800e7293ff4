#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file/dir.h"
#include "resizer/ntfs/file_record.h"

namespace resizer::ntfs {

// One directory entry as an enumerator sees it. Sizes, times and attributes are the directory's
// copies. Unlike those of other iterators the times are in seconds. Nothing here throws.
class FileInfo final : public BackupFileInfo {
 public:
  // `dosName` is the entry with the file's short name, if that is at hand. The file's record is
  // loaded into `record` when an answer needs it.
  FileInfo(uint64_t reference, const ntfs::FileName& name, const ntfs::FileName* dosName,
           std::u16string_view directoryPath, FileRecord& record, uint32_t enumeratorId);

  void Next() override { Fail(FileError::NotSupported); }
  std::unique_ptr<file_identifier> GetIdentifier() override { return nullptr; }
  std::u16string_view FileName() override { return FullPath().substr(nameOffset_); }
  std::u16string_view ShortName() override;
  uint64_t Size() override { return key_.dataSize; }
  uint64_t SizeOnDisk() override { return key_.allocatedSize; }
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  uint32_t DOSAttributes() override;
  bool IsHidden() override { return (key_.fileAttributes & kFileHidden) != 0; }
  uint32_t HardLinkCount() override;
  uint64_t InodeId() override { return reference_; }
  uint32_t EnumeratorId() override { return enumeratorId_; }
  std::u16string_view FullPath() override { return path_; }

 private:
  void OfferShortName(const ntfs::FileName& candidate);

  const uint64_t reference_;
  const FileNameHeader key_;
  const size_t nameOffset_;
  const std::u16string path_;
  FileRecord& record_;
  const uint32_t enumeratorId_;
  std::u16string shortName_;
  bool shortNameKnown_;
  std::optional<uint32_t> linkCount_;
};

}  // namespace resizer::ntfs
