#pragma once

#include "file/dir.h"
#include "file/windows_path.h"

// The base of every directory that is reached by a Windows path.
class windows_dir : public rio_dir {
 public:
  // Stands on the computer level itself.
  class root_iterator;

  std::unique_ptr<rio_dir> OpenDirByPath(std::u16string_view& path) override;
  std::optional<std::u16string_view> GetPath() override;

  // Resolves a name against this directory; see CombinePath.
  bool MakePath(std::u16string_view name, std::u16string& path, bool allowStreams) const;

 protected:
  // `path` is in normal form.
  explicit windows_dir(std::u16string path) : path_(std::move(path)) {}

  const std::u16string& Path() const { return path_; }

 private:
  const std::u16string path_;
};

class windows_dir::root_iterator final : public i_dir::iterator {
 public:
  void Next() override {}
  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override { return u""; }
  uint64_t Size() override { return 0; }
  EntryKind FileType() override { return EntryKind::Computer; }
};
