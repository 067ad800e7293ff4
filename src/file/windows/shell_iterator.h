// The entries of a Shell folder.
#pragma once

#include <optional>
#include <string>

#include "file/windows/win32_shell.h"

// Stands on one item of `parent`, from the first MoveTo on. Sizes, times and attributes are 0 where
// the folder has no find data.
class win32_shell_dir::iterator : public i_dir::iterator {
 public:
  explicit iterator(ShellPtr<IShellFolder> parent) : parent_(std::move(parent)) {}

  // The result of asking for the item's attributes.
  HRESULT MoveTo(IdList item);

  // Throws unless the folder knows the item, and has the folder look whether it is still there.
  void MoveToValidated(IdList item);

  void Next() override { Fail(FileError::NotSupported); }
  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override;
  std::u16string_view DisplayName() override;
  uint64_t Size() override;
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  uint32_t DOSAttributes() override { return FindData().dwFileAttributes; }
  bool IsHidden() override { return !HasError() && Has(SFGAO_HIDDEN); }
  Subfolders SubfolderHint() override;

 protected:
  bool Has(SFGAOF attributes) const { return (item_.attributes & attributes) != 0; }

 private:
  // What is optional is asked for when it is first needed.
  struct Item {
    IdList list;
    SFGAOF attributes = 0;
    std::optional<std::u16string> name;
    std::optional<std::u16string> displayName;
    std::optional<EntryKind> kind;
    std::optional<WIN32_FIND_DATAW> findData;
    std::optional<Subfolders> subfolders;
  };

  std::u16string_view GetName(std::optional<std::u16string>& cache, DWORD flags);
  WIN32_FIND_DATAW FindData();
  EntryKind FindKind();

  ShellPtr<IShellFolder> parent_;
  ShellPtr<IShellFolder2> details_;
  Item item_;
};

// Goes through a listing, from the first Next on.
class win32_shell_dir::normal_iterator final : public win32_shell_dir::iterator {
 public:
  // The Shell may give no enumerator for an empty folder.
  normal_iterator(ShellPtr<IShellFolder> parent, ShellPtr<IEnumIDList> items)
      : iterator(std::move(parent)), items_(std::move(items)) {}

  void Next() override;

 private:
  ShellPtr<IEnumIDList> items_;
};
