// Iterators for what no folder lists: drives, volume roots and shares.
#pragma once

#include <cstdint>
#include <string>

#include "file/windows/winnt_dir.h"

// For an answer of GetDriveType.
EntryKind DriveKindFromDriveType(UINT type);

// Lists the drives that existed when it was made. It starts before the first one.
class win32_dir::letter_iterator final : public i_dir::iterator {
 public:
  void Next() override;

  // Stands on the drive that `name` begins with, or stores FileError::EndOfFile.
  void Find(std::u16string_view name);

  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override;
  uint64_t Size() override { return 0; }
  EntryKind FileType() override;
  Subfolders SubfolderHint() override { return Subfolders::Present; }
  uint64_t InodeId() override;

 private:
  bool MoveTo(char16_t letter);

  const DWORD drives_ = GetLogicalDrives();
  std::u16string name_{u'A' - 1, u':'};
  std::optional<EntryKind> kind_;
  uint64_t fileIndex_ = 0;
};

// Stands on one entry of which only the name and the kind are known.
class named_entry_iterator : public i_dir::iterator {
 public:
  named_entry_iterator(std::u16string_view name, EntryKind kind) : name_(name), kind_(kind) {}

  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override;
  uint64_t Size() override { return 0; }
  EntryKind FileType() override { return HasError() ? EntryKind::File : kind_; }
  Subfolders SubfolderHint() override { return Subfolders::Present; }

 private:
  std::u16string name_;
  EntryKind kind_;
};

class win32_dir::share_iterator final : public named_entry_iterator {
 public:
  explicit share_iterator(std::u16string_view name)
      : named_entry_iterator(name, EntryKind::NetworkShare) {}

  // The shares of a server are never listed.
  void Next() override { Fail(FileError::NotSupported); }
};

class winnt_dir::volume_self_iterator final : public named_entry_iterator {
 public:
  using named_entry_iterator::named_entry_iterator;

  void Next() override { Fail(FileError::EndOfFile); }
};
