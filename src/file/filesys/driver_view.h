// What the Windows and the POSIX view of a directory have in common. A view holds only a path:
// making one looks nothing up, and each operation finds its directory again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/threads.h"
#include "file/filesys/driver_path.h"
#include "file/filesys/objects.h"
#include "file/windows_dir.h"

// `Base` is windows_dir or rio_dir.
template <class Base>
class DriverView : public Base, public nocache_dir {
 public:
  using Name = std::u16string_view;
  using iterator = i_dir::iterator;

  std::unique_ptr<ri_file> OpenI(const file_identifier* entry, bool share) final;
  std::unique_ptr<ri_file> OpenI(iterator* entry, bool share) final;
  std::unique_ptr<ri_file> OpenI(Name name, bool share) final;
  std::unique_ptr<ro_file> OpenO(const file_identifier* entry, bool share) final;
  std::unique_ptr<ro_file> OpenO(iterator* entry, bool share) final;
  std::unique_ptr<ro_file> OpenO(Name name, bool share) final;
  std::unique_ptr<rio_file> OpenIO(const file_identifier* entry, bool share) final;
  std::unique_ptr<rio_file> OpenIO(iterator* entry, bool share) final;
  std::unique_ptr<rio_file> OpenIO(Name name, bool share) final;
  std::unique_ptr<rio_file> Create(Name name, bool share, SecurityAttributesSource*) final;

  // An ordinary file: it demands no alignment.
  std::unique_ptr<rio_file> OpenNoCache(Name name, NoCacheMode mode, bool share) final;
  uint32_t GetSectorSize() final { return driver_->SectorSize(); }

  std::unique_ptr<iterator> GetIterator(const file_identifier* entry) final;
  std::unique_ptr<iterator> GetIterator(Name name) final;
  std::unique_ptr<iterator> GetIterator() final;
  std::unique_ptr<iterator> GetSelfIterator() final;

  int CompareIdentifiers(const file_identifier* left, const file_identifier* right) final;
  DriveSize GetDriveSize() final;
  std::u16string GetVolumeLabel() final;

  void Remove(Name name) final;
  void Rename(Name oldName, Name newName) final;
  void CreateHardLink(Name linkName, Name existingName) final;
  void CreateSymLink(Name linkName, Name target) override;
  void CreateDir(Name name, SecurityAttributesSource*) final;
  void RemoveDir(Name name) final;

  void IOCTL(ControlRequest& request) final;

 protected:
  using DirectoryObject = FileSystemDriver::DirectoryObject;
  using ObjectLock = std::unique_lock<Common::RecursiveMutex>;

  struct ResolvedName {
    std::u16string driverPath;
    bool onThisVolume = true;
  };

  template <class... BaseArguments>
  explicit DriverView(FileSystemDriver& driver, BaseArguments&&... arguments)
      : Base(std::forward<BaseArguments>(arguments)...), driver_(driver) {}

  // Nothing for a malformed name.
  virtual std::optional<ResolvedName> Resolve(Name name) const = 0;

  // The entry of this very directory that a name means; nothing when it is not a single component.
  virtual std::optional<std::u16string> PlainName(Name name) const = 0;
  virtual bool IsRoot() const = 0;
  virtual Name RootName() const = 0;

  // These two are called with the object lock held.
  virtual DirectoryObject& OwnDirectory() = 0;
  virtual void HandleRequest(ControlRequest& request) = 0;

  FileSystemDriver& Driver() const { return *driver_; }

  // Calls `operation(directory, leaf)` under the object lock for the entry that a name means. A
  // name that means no entry throws `failure`.
  template <class Operation>
  auto OnEntry(Name name, FileError failure, Operation operation) {
    const SplitPath entry(EntryPath(name, failure, FileError::Open));
    const ObjectLock lock = driver_->LockObjects();
    const Pin<DirectoryObject> directory(driver_->FindDirectory(entry.parent));
    return operation(*directory, Name(entry.leaf));
  }

  std::u16string RequirePlainName(Name name, FileError failure) const;

 private:
  std::u16string EntryPath(Name name, FileError failure, FileError otherVolume) const;
  std::u16string EntryPath(Name name, FileError failure) const;

  // Runs `operation` under the object lock and stores the outcome.
  template <class Operation>
  auto Locked(Operation operation);

  std::unique_ptr<rio_file> Open(const file_identifier* entry, bool write, bool share);
  std::unique_ptr<rio_file> Open(iterator* entry, bool write, bool share);
  std::unique_ptr<rio_file> Open(Name name, bool write, bool share);
  std::unique_ptr<rio_file> CreateIn(DirectoryObject& directory, Name name, bool truncate,
                                     bool share);
  void ReportMissingParentAsCreateFailure();
  void Backup(const BackupRequest& request, ObjectLock& lock);

  const Ref<FileSystemDriver> driver_;
};

extern template class DriverView<windows_dir>;
extern template class DriverView<rio_dir>;
