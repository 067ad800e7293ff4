#pragma once

#include <memory>
#include <string>

#include "file/dir.h"
#include "file/windows/shell_item.h"
#include "file/windows/shell_notification.h"

// A folder of the Shell's namespace. It opens no files: OpenRioDir gives the directory that does.
// Its identifiers have no name and carry an item id list. Answers "SPWD" and "GSYP".
class win32_shell_dir final : public i_dir {
 public:
  class iterator;
  class normal_iterator;

  // `list` is the folder's absolute list.
  win32_shell_dir(ShellPtr<IShellFolder> folder, IdList list,
                  std::shared_ptr<ShellCallbackRecord> record = nullptr)
      : folder_(std::move(folder)), list_(std::move(list)), watch_(std::move(record)) {}

  std::unique_ptr<ri_file> OpenI(const file_identifier*, bool) override { return RefuseFile(); }
  std::unique_ptr<ri_file> OpenI(i_dir::iterator*, bool) override { return RefuseFile(); }
  std::unique_ptr<ri_file> OpenI(std::u16string_view, bool) override { return RefuseFile(); }
  std::unique_ptr<rio_dir> OpenRioDir() override;

  std::unique_ptr<i_dir::iterator> GetIterator(const file_identifier* entry) override;
  std::unique_ptr<i_dir::iterator> GetIterator(std::u16string_view name) override;
  // Lists only what is in the file system or leads there.
  std::unique_ptr<i_dir::iterator> GetIterator() override;
  std::unique_ptr<i_dir::iterator> GetSelfIterator() override;

  // A drive or network path with a final backslash; empty for a virtual folder.
  std::optional<std::u16string_view> GetPath() override;
  DirRelation CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* left, const file_identifier* right) override;
  EntryKind GetDriveKind() override;
  DriveSize GetDriveSize() override;
  bool IsHostDir() override { return true; }

  void EnableNotification(std::shared_ptr<dir_change_callback> callback) override;
  void RearmNotification() override { watch_.Rearm(list_); }

  LocatedEntry ResolveSymLinks(const file_identifier* entry, uint32_t flags) override;
  ShellIdList GetIdList(const file_identifier* entry, bool relative) override;
  LocatedEntry OpenParentByIdList(ConstByteSpan absoluteIdList) override;
  IShellFolder* GetShellFolder() override { return folder_.Get(); }
  void IOCTL(ControlRequest& request) override;

  // An identifier that holds `list` as it is, or else behind this folder's own list.
  std::unique_ptr<file_identifier> MakeIdentifier(const IdList& list, bool verbatim) const;

 private:
  std::unique_ptr<i_dir> OpenReadDir(const file_identifier* entry) override;
  std::unique_ptr<i_dir> OpenReadDir(i_dir::iterator* entry) override;
  std::unique_ptr<i_dir> OpenReadDir(std::u16string_view name) override;
  std::unique_ptr<i_dir> OpenReadDirByPath(std::u16string_view& path) override;
  std::unique_ptr<i_dir> OpenReadSpecialDir(SpecialDir id) override;
  std::unique_ptr<ri_file> RefuseFile();

  // These throw Common::Error.
  std::unique_ptr<i_dir> OpenChild(const IdList& item) const;
  std::unique_ptr<i_dir> OpenByName(std::u16string_view name);
  std::unique_ptr<i_dir> OpenSystemFolder(int number);
  std::unique_ptr<rio_dir> OpenFileSystemDir();
  std::u16string FindPath() const;
  ShellPtr<IEnumIDList> EnumerateItems();

  ShellPtr<IShellFolder> folder_;
  const IdList list_;
  std::u16string path_;
  ShellWatch watch_;
};
