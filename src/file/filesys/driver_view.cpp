/*
 * Carries out the file and directory operations common to both kinds of view by turning a name
 * into a driver path and handing the work to a directory object or to the driver. Failures travel
 * as exceptions up to Attempt, which stores the outcome in the view. Names take one of several
 * routes: OnEntry splits a resolved path and pins the parent directory, RequirePlainName accepts a
 * single component of the view's own directory, and some operations give the driver whole paths.
 * Directory objects are used with the driver's object lock held, taken by Locked, OnEntry or
 * IOCTL.
 */
#include "file/filesys/driver_view.h"

#include "file/filesys/references.h"

namespace {

using IteratorPointer = std::unique_ptr<i_dir::iterator>;

// Has to be called within Attempt, so that a null identifier ends as a stored FileError::Open
// instead of an exception that reaches the caller.
const file_identifier& Required(const file_identifier* entry) {
  if (entry == nullptr) {
    throw MakeError(FileError::Open);
  }
  return *entry;
}

}  // namespace

template <class Base>
std::u16string DriverView<Base>::EntryPath(Name name, FileError failure,
                                           FileError otherVolume) const {
  // The root is refused together with malformed names, as it is not an entry of any directory:
  // "/a/b" passes, "/" throws `failure`. The volume is tested last because only a resolved name
  // has one.
  const std::optional<ResolvedName> resolved = Resolve(name);
  if (!resolved || resolved->driverPath == kRootPath) {
    throw MakeError(failure);
  }
  if (!resolved->onThisVolume) {
    throw MakeError(otherVolume);
  }
  return resolved->driverPath;
}

template <class Base>
std::u16string DriverView<Base>::EntryPath(Name name, FileError failure) const {
  return EntryPath(name, failure, failure);
}

template <class Base>
std::u16string DriverView<Base>::RequirePlainName(Name name, FileError failure) const {
  if (std::optional<std::u16string> leaf = PlainName(name)) {
    return *leaf;
  }
  throw MakeError(failure);
}

template <class Base>
template <class Operation>
auto DriverView<Base>::Locked(Operation operation) {
  // The lock outlives Attempt, so the operation and the storing of its outcome both happen under
  // it. The mutex is recursive, which lets an operation call OnEntry although that locks again.
  const ObjectLock lock = driver_->LockObjects();
  return Attempt(operation);
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::Open(const file_identifier* entry, bool write,
                                                 bool share) {
  return Locked([&] {
    const file_identifier& identifier = Required(entry);
    return driver_->CreateFileReference(OwnDirectory().Open(identifier), write, share);
  });
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::Open(iterator* entry, bool write, bool share) {
  return Locked([&] {
    auto& object = FileSystemDriver::IteratorBase::ObjectOf(entry, *driver_);
    return driver_->CreateFileReference(OwnDirectory().Open(object), write, share);
  });
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::Open(Name name, bool write, bool share) {
  // Attempt is enough here, since OnEntry takes the lock itself once the path is resolved. For
  // "/a/b" the directory is "/a" and the leaf "b"; for "/a" the directory is the root.
  return Attempt([&] {
    return OnEntry(name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
      return driver_->CreateFileReference(directory.Open(leaf), write, share);
    });
  });
}

template <class Base>
std::unique_ptr<ri_file> DriverView<Base>::OpenI(const file_identifier* entry, bool share) {
  return Open(entry, /*write=*/false, share);
}

template <class Base>
std::unique_ptr<ri_file> DriverView<Base>::OpenI(iterator* entry, bool share) {
  return Open(entry, /*write=*/false, share);
}

template <class Base>
std::unique_ptr<ri_file> DriverView<Base>::OpenI(Name name, bool share) {
  return Open(name, /*write=*/false, share);
}

// Opens exactly as OpenIO does; only the returned type withholds reading.
template <class Base>
std::unique_ptr<ro_file> DriverView<Base>::OpenO(const file_identifier* entry, bool share) {
  return Open(entry, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<ro_file> DriverView<Base>::OpenO(iterator* entry, bool share) {
  return Open(entry, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<ro_file> DriverView<Base>::OpenO(Name name, bool share) {
  return Open(name, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::OpenIO(const file_identifier* entry, bool share) {
  return Open(entry, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::OpenIO(iterator* entry, bool share) {
  return Open(entry, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::OpenIO(Name name, bool share) {
  return Open(name, /*write=*/true, share);
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::CreateIn(DirectoryObject& directory, Name name,
                                                     bool truncate, bool share) {
  auto file = driver_->CreateFileReference(directory.Create(name), /*write=*/true, share);
  // The outcome of Truncate is kept in the file object, so it must be raised here. Otherwise a
  // failed truncation would reach the caller as a successful creation.
  if (truncate) {
    file->Truncate(0);
    file->ThrowIfError();
  }
  return file;
}

// Edits the stored error, so it must run after Attempt or Locked has returned. NotFound becomes
// Create, while every other outcome, success included, stays as it is.
template <class Base>
void DriverView<Base>::ReportMissingParentAsCreateFailure() {
  if (GetError().Is(FileError::NotFound)) {
    SetError(FileError::Create);
  }
}

template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::Create(Name name, bool share,
                                                   SecurityAttributesSource*) {
  auto file = Attempt([&] {
    return OnEntry(name, FileError::Create, [&](DirectoryObject& directory, Name leaf) {
      return CreateIn(directory, leaf, /*truncate=*/true, share);
    });
  });
  ReportMissingParentAsCreateFailure();
  return file;
}

// Unlike Create, this takes no path, only a single component of the view's own directory.
// CreateAlways empties the file; a mode that is neither this nor OpenExisting goes through the
// same creation without truncating.
template <class Base>
std::unique_ptr<rio_file> DriverView<Base>::OpenNoCache(Name name, NoCacheMode mode, bool share) {
  if (mode == NoCacheMode::OpenExisting) {
    return Locked([&] {
      const std::u16string leaf = RequirePlainName(name, FileError::Open);
      return driver_->CreateFileReference(OwnDirectory().Open(leaf), /*write=*/true, share);
    });
  }
  auto file = Locked([&] {
    const std::u16string leaf = RequirePlainName(name, FileError::Create);
    return CreateIn(OwnDirectory(), leaf, mode == NoCacheMode::CreateAlways, share);
  });
  ReportMissingParentAsCreateFailure();
  return file;
}

template <class Base>
IteratorPointer DriverView<Base>::GetIterator(const file_identifier* entry) {
  return Locked([&] {
    const file_identifier& identifier = Required(entry);
    return driver_->CreateIteratorReference(OwnDirectory().GetIterator(identifier));
  });
}

template <class Base>
IteratorPointer DriverView<Base>::GetIterator(Name name) {
  return Locked([&] {
    const std::u16string leaf = RequirePlainName(name, FileError::Open);
    return driver_->CreateIteratorReference(OwnDirectory().GetIterator(leaf));
  });
}

template <class Base>
IteratorPointer DriverView<Base>::GetIterator() {
  return Locked([&] { return driver_->CreateIteratorReference(OwnDirectory().GetIterator()); });
}

template <class Base>
IteratorPointer DriverView<Base>::GetSelfIterator() {
  return Locked([&]() -> IteratorPointer {
    // The root must be dealt with first: EntryPath rejects it, so "." would end in
    // FileError::Open. Any other directory is looked up as an entry of its parent. The lambda
    // names its return type because the two branches yield different pointer types.
    if (IsRoot()) {
      return std::make_unique<FileSystemDriver::RootSelfIterator>(driver_->RootDirectoryId(),
                                                                  RootName());
    }
    return OnEntry(u".", FileError::Open, [&](DirectoryObject& parent, Name self) {
      return driver_->CreateIteratorReference(parent.GetIterator(self));
    });
  });
}

template <class Base>
int DriverView<Base>::CompareIdentifiers(const file_identifier* left,
                                         const file_identifier* right) {
  // Takes no lock, as no directory object is involved. A null on either side is stored as
  // FileError::Open.
  return Attempt([&] { return driver_->CompareNames(Required(left), Required(right)); });
}

template <class Base>
DriveSize DriverView<Base>::GetDriveSize() {
  const DriveSpace space = Locked([&] { return driver_->GetDriveSize(); });
  return {space.totalBytes, space.freeBytes, space.availableBytes};
}

template <class Base>
std::u16string DriverView<Base>::GetVolumeLabel() {
  return Locked([&] {
    // The label belongs to the volume, so only the view of its root answers.
    if (!IsRoot()) {
      throw MakeError(FileError::NotSupported);
    }
    return driver_->GetVolumeLabel();
  });
}

template <class Base>
void DriverView<Base>::Remove(Name name) {
  Attempt([&] {
    OnEntry(name, FileError::Remove,
            [](DirectoryObject& directory, Name leaf) { directory.Remove(leaf); });
  });
}

template <class Base>
void DriverView<Base>::Rename(Name oldName, Name newName) {
  Attempt([&] {
    // Both names are resolved before the driver is called, so a bad one changes nothing. The
    // argument order does not matter, because either name fails with the same error, also when it
    // lies on another volume.
    driver_->Rename(EntryPath(oldName, FileError::Rename), EntryPath(newName, FileError::Rename));
  });
}

template <class Base>
void DriverView<Base>::CreateHardLink(Name linkName, Name existingName) {
  Attempt([&] {
    driver_->CreateHardLink(EntryPath(linkName, FileError::Create),
                            EntryPath(existingName, FileError::Create));
  });
}

template <class Base>
void DriverView<Base>::CreateSymLink(Name linkName, Name target) {
  // Only the link's own name is resolved. The target goes to the driver as given, without a check
  // here that it is well-formed, exists or lies on this volume.
  Attempt([&] { driver_->CreateSymLink(EntryPath(linkName, FileError::Create), target); });
}

template <class Base>
void DriverView<Base>::CreateDir(Name name, SecurityAttributesSource*) {
  Attempt([&] {
    OnEntry(name, FileError::Create,
            [](DirectoryObject& directory, Name leaf) { directory.CreateDir(leaf); });
  });
  ReportMissingParentAsCreateFailure();
}

template <class Base>
void DriverView<Base>::RemoveDir(Name name) {
  Attempt([&] { driver_->RemoveDir(EntryPath(name, FileError::Remove)); });
}

template <class Base>
void DriverView<Base>::IOCTL(ControlRequest& request) {
  // The lock is a named variable, instead of one taken by Locked, because Backup and Restore need
  // the lock object itself. It is declared outside Attempt and so outlives the whole dispatch.
  ObjectLock lock = driver_->LockObjects();
  Attempt([&] {
    if (auto* unbuffered = request.As<NoCacheDirRequest>()) {
      // The view is itself a nocache_dir through its second base class, so no further object is
      // made.
      unbuffered->dir = this;
    } else if (const auto* backup = request.As<BackupRequest>()) {
      Backup(*backup, lock);
    } else if (const auto* restore = request.As<RestoreRequest>()) {
      const std::u16string leaf =
          RequirePlainName(restore->name.value_or(u""), FileError::NotFound);
      driver_->Restore(OwnDirectory(), leaf, restore->parameters, lock);
    } else if (const auto* security = request.As<SetRawSecurityRequest>()) {
      OnEntry(security->name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.SetRawSecurity(leaf, security->security);
      });
    } else {
      // What is not common to both views is left to the derived class, still under the lock and
      // with its exceptions caught by Attempt.
      HandleRequest(request);
    }
  });
}

// A directory other than the root is backed up as an entry of its parent.
template <class Base>
void DriverView<Base>::Backup(const BackupRequest& request, ObjectLock& lock) {
  // The directory is declared before the entry, so that on leaving, the iterator object is
  // destroyed while its directory is still pinned.
  Pin<DirectoryObject> directory;
  std::unique_ptr<FileSystemDriver::IteratorObject> entry;
  if (request.entry != nullptr || IsRoot()) {
    directory = Pin<DirectoryObject>(OwnDirectory());
    // Without a requested entry this is the root, which has no entry of its own; the driver then
    // gets a null pointer.
    entry = request.entry != nullptr ? directory->GetIterator(*request.entry) : nullptr;
  } else {
    OnEntry(u".", FileError::Open, [&](DirectoryObject& parent, Name self) {
      // OnEntry's own pin ends when it returns, so the parent needs a second one that lasts until
      // the driver's Backup is done.
      directory = Pin<DirectoryObject>(parent);
      entry = parent.GetIterator(self);
    });
  }
  driver_->Backup(*directory, entry.get(), request.parameters, lock);
}

// The member definitions are in this source file, so other sources link against these two
// instantiations. They pair with the extern declarations in the header; a further base class needs
// a line in both places.
template class DriverView<windows_dir>;
template class DriverView<rio_dir>;
