// The interfaces of every directory: Windows folders, the Shell, and volumes read by a driver.
//
// A directory's stored error is the outcome of its last operation; an earlier failure stops
// nothing. A null result means failure. Iterators behave like files: their first error stays.
//
// An entry is given by name, by identifier, or as the current entry of an iterator. A null
// identifier or iterator, or an iterator that holds an error, fails with FileError::Open.
// `share` lets others read, write and delete the file; without it only readers share a file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file/file.h"

// What an entry is. The drive kinds are also the answers of i_dir::GetDriveKind.
enum class EntryKind : uint32_t {
  File = 0,
  CharacterDevice = 1,
  BlockDevice = 2,
  Fifo = 3,
  Socket = 4,
  FileSymLink = 5,
  ShellLink = 6,
  Directory = 128,
  FloppyDrive = 129,
  RemovableDrive = 130,
  FixedDrive = 131,
  RemoteDrive = 132,
  CdRomDrive = 133,
  RamDisk = 136,
  UnknownDrive = 137,
  Computer = 138,
  Network = 139,
  NetworkServer = 141,
  NetworkShare = 142,
  Documents = 147,
  Junction = 150,  // Or a volume mount point.
  DirectorySymLink = 151,
  ClusterSharedVolume = 154,
};

enum class SpecialDir : uint32_t {
  Computer = 138,
  Network = 139,
  CommonAppData = 143,
  RoamingAppData = 144,
  LocalAppData = 145,
  Documents = 147,
  Desktop = 148,
  Temporary = 149,
  ProgramData = 156,  // The same folder as CommonAppData.
};

enum class DirRelation : uint32_t { Same = 0, Inside = 1, Outside = 2 };
enum class Subfolders : uint32_t { NotAFolder = 0, Unknown = 1, Present = 2 };

// Names one entry in the terms of the directory that made it. Immutable.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  virtual std::unique_ptr<file_identifier> Clone() const = 0;

  virtual std::u16string_view Name() const = 0;
  // The directory's own key for the entry; often empty.
  virtual ConstByteSpan Extra() const = 0;
};

// The only implementation. Copies share their contents.
class the_identifier final : public file_identifier {
 public:
  // Becomes the empty identifier when memory is exhausted.
  explicit the_identifier(std::u16string_view name, ConstByteSpan extra = {});

  std::unique_ptr<file_identifier> Clone() const override;
  std::u16string_view Name() const override;
  ConstByteSpan Extra() const override;

 private:
  struct Block;
  std::shared_ptr<const Block> block_;
};

class i_dir;
class rio_dir;

// Produces the Windows security attributes of an entry. Null stands for the default security.
struct SecurityAttributesSource;
// The Shell's folder interface.
struct IShellFolder;
// The bytes of a Shell item id list, its terminator included. Empty for none.
using ShellIdList = Bytes;

class dir_change_callback {
 public:
  virtual ~dir_change_callback() = default;
  // `changed` lives for this call. No further call comes until RearmNotification is called on it
  // or on the watching directory.
  virtual void OnChange(i_dir& changed) = 0;
};

struct DriveSize {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
};

// An entry together with the directory that holds it.
struct LocatedEntry {
  std::unique_ptr<i_dir> dir;
  std::unique_ptr<file_identifier> identifier;
};

// The reading side of a directory. The operations that answer a directory are virtual under the
// names OpenReadDir...; OpenDir and its siblings call them, and rio_dir declares those anew with
// its own result type.
class i_dir : public virtual file_object {
 public:
  class iterator;

  // A flag of ResolveSymLinks: a Shell link may search for a target that has moved.
  static constexpr uint32_t kSearchMovedTarget = 1;

  virtual std::unique_ptr<ri_file> OpenI(const file_identifier* entry, bool share) = 0;
  virtual std::unique_ptr<ri_file> OpenI(iterator* entry, bool share) = 0;
  virtual std::unique_ptr<ri_file> OpenI(std::u16string_view name, bool share) = 0;

  std::unique_ptr<i_dir> OpenDir(const file_identifier* entry) { return OpenReadDir(entry); }
  std::unique_ptr<i_dir> OpenDir(iterator* entry) { return OpenReadDir(entry); }
  std::unique_ptr<i_dir> OpenDir(std::u16string_view name) { return OpenReadDir(name); }
  // Opens the part of `path` up to its last separator (this directory when it has none) and, on
  // success, leaves only the last component in `path`.
  std::unique_ptr<i_dir> OpenDirByPath(std::u16string_view& path) {
    return OpenReadDirByPath(path);
  }
  std::unique_ptr<i_dir> OpenSpecialDir(SpecialDir id) { return OpenReadSpecialDir(id); }
  // A read-write object for the same place; null where there is none.
  virtual std::unique_ptr<rio_dir> OpenRioDir();

  // Every iterator already stands on its entry. That of an empty listing holds
  // FileError::EndOfFile, which is no failure of the directory.
  virtual std::unique_ptr<iterator> GetIterator(const file_identifier* entry) = 0;
  virtual std::unique_ptr<iterator> GetIterator(std::u16string_view name) = 0;
  virtual std::unique_ptr<iterator> GetIterator() = 0;
  // Stands on this directory's own entry in its parent.
  virtual std::unique_ptr<iterator> GetSelfIterator() = 0;

  // Nothing for a directory that has no path; empty for the computer level.
  virtual std::optional<std::u16string_view> GetPath();
  // Where `other` lies, seen from this directory. Null lies outside.
  virtual DirRelation CompareDir(i_dir* other) = 0;
  // Negative, 0 or positive.
  virtual int CompareIdentifiers(const file_identifier* left, const file_identifier* right) = 0;

  virtual EntryKind GetDriveKind();
  virtual DriveSize GetDriveSize();
  virtual std::u16string GetVolumeLabel();
  virtual bool IsSeparator(char16_t unit);
  virtual char16_t GetSeparator();
  // Whether this is a directory of the running system rather than of a driver.
  virtual bool IsHostDir();

  // Watches this directory, without its subdirectories, until null is given or it is destroyed.
  virtual void EnableNotification(std::shared_ptr<dir_change_callback> callback);
  virtual void RearmNotification();

  // What an entry finally stands for. The default follows no link.
  virtual LocatedEntry ResolveSymLinks(const file_identifier* entry, uint32_t flags);

  // Answered by the Shell directory only. The folder is borrowed.
  virtual ShellIdList GetIdList(const file_identifier* entry, bool relative);
  virtual LocatedEntry OpenParentByIdList(ConstByteSpan absoluteIdList);
  virtual IShellFolder* GetShellFolder();

 protected:
  virtual std::unique_ptr<i_dir> OpenReadDir(const file_identifier* entry) = 0;
  virtual std::unique_ptr<i_dir> OpenReadDir(iterator* entry) = 0;
  virtual std::unique_ptr<i_dir> OpenReadDir(std::u16string_view name) = 0;
  virtual std::unique_ptr<i_dir> OpenReadDirByPath(std::u16string_view& path) = 0;
  virtual std::unique_ptr<i_dir> OpenReadSpecialDir(SpecialDir id);

  // Opens the part of `path` up to the last of `separators` with `open`, as OpenDirByPath does.
  template <class Open>
  static auto OpenLeadingPart(std::u16string_view& path, std::u16string_view separators,
                              Open&& open) {
    const size_t length = path.find_last_of(separators) + 1;
    auto dir = open(length == 0 ? u"." : path.substr(0, length));
    if (dir) {
      path.remove_prefix(length);
    }
    return dir;
  }
};

// The current entry of a listing. Texts belong to the iterator, last until Next, and are empty
// where there is none. Times are milliseconds since 1970, 0 when unknown.
class i_dir::iterator : public virtual file_object {
 public:
  // The answer for attributes, permissions and ids that the entry does not have.
  static constexpr uint32_t kNotAvailable = 0xFFFFFFFF;

  // Stores FileError::EndOfFile after the last entry.
  virtual void Next() = 0;
  virtual std::unique_ptr<file_identifier> GetIdentifier() = 0;
  virtual std::u16string_view FileName() = 0;
  virtual std::u16string_view ShortName() { return {}; }
  virtual std::u16string_view DisplayName() { return FileName(); }
  virtual uint64_t Reserved5() { return 0; }
  virtual uint64_t Size() = 0;
  virtual uint64_t SizeOnDisk() { return Size(); }
  virtual EntryKind FileType() = 0;
  virtual uint64_t ModificationTime() { return 0; }
  virtual uint64_t StatusChangeTime() { return 0; }
  virtual uint64_t CreationTime() { return 0; }
  virtual uint64_t AccessTime() { return 0; }
  virtual uint32_t DOSAttributes() { return kNotAvailable; }
  virtual uint32_t UnixPermissions() { return kNotAvailable; }
  virtual bool IsHidden() { return false; }
  virtual uint32_t OwnerID() { return kNotAvailable; }
  virtual uint32_t GroupID() { return kNotAvailable; }
  // In the form S-1-...
  virtual std::u16string_view OwnerSid() { return {}; }
  virtual uint32_t HardLinkCount() { return 1; }
  virtual uint32_t DeviceMajor() { return 0; }
  virtual uint32_t DeviceMinor() { return 0; }
  virtual Subfolders SubfolderHint() { return Subfolders::Unknown; }
  virtual uint64_t InodeId() { return 0; }
  virtual std::u16string_view SymbolicLinkTarget() { return {}; }
};

// An entry that a file-system processor hands to an enumerator during a traversal.
class BackupFileInfo : public i_dir::iterator {
 public:
  // The argument that the traversal was started with.
  virtual uint32_t EnumeratorId() = 0;
  virtual std::u16string_view FullPath() = 0;
};

class si_dir : public i_dir {};
class ri_dir : public si_dir {};

class ro_dir;

// The writing side of a directory. The operations that have a default refuse with
// FileError::NotSupported.
class o_dir : public virtual file_object {
 public:
  virtual std::unique_ptr<ro_file> OpenO(std::u16string_view name, bool share) = 0;
  virtual void Remove(std::u16string_view name) = 0;
  virtual void Rename(std::u16string_view oldName, std::u16string_view newName) = 0;
  // windows.h makes this name a macro; include it through a header that removes that again.
#pragma push_macro("CreateHardLink")
#undef CreateHardLink
  virtual void CreateHardLink(std::u16string_view linkName, std::u16string_view existingName);
#pragma pop_macro("CreateHardLink")
  virtual void CreateSymLink(std::u16string_view linkName, std::u16string_view target);
  virtual void CreateDir(std::u16string_view name,
                         SecurityAttributesSource* security = nullptr) = 0;
  virtual void RemoveDir(std::u16string_view name) = 0;
  virtual void SetAccessRights(std::u16string_view name, SecurityAttributesSource* security);
  virtual void SetDOSAttributes(std::u16string_view name, uint32_t attributes);
  virtual void SetUnixPermissions(std::u16string_view name, uint32_t mode);
  virtual void SetUnixOwner(std::u16string_view name, uint32_t owner, uint32_t group);
  virtual void CreateDeviceNode(std::u16string_view name, EntryKind kind, uint32_t permissions,
                                int32_t major, int32_t minor);

  // Creates the file, or empties an existing one.
  std::unique_ptr<ro_file> Create(std::u16string_view name, bool share,
                                  SecurityAttributesSource* security = nullptr);
  std::unique_ptr<ro_dir> OpenDir(std::u16string_view name);
  std::unique_ptr<ro_dir> OpenDirByPath(std::u16string_view& path);

 protected:
  virtual std::unique_ptr<ro_file> CreateWriteFile(std::u16string_view name, bool share,
                                                   SecurityAttributesSource* security) = 0;
  virtual std::unique_ptr<ro_dir> OpenWriteDir(std::u16string_view name) = 0;
  virtual std::unique_ptr<ro_dir> OpenWriteDirByPath(std::u16string_view& path) = 0;
};

class ro_dir : public o_dir {};

// Both sides. The forms that take an identifier or an iterator default to the form that takes the
// entry's name; a class that overrides only that one adds `using rio_dir::OpenI;` and the like.
class rio_dir : public ri_dir, public ro_dir {
 public:
  using i_dir::GetIterator;
  using i_dir::OpenI;
  using o_dir::OpenO;

  std::unique_ptr<ri_file> OpenI(const file_identifier* entry, bool share) override;
  std::unique_ptr<ri_file> OpenI(iterator* entry, bool share) override;
  virtual std::unique_ptr<ro_file> OpenO(const file_identifier* entry, bool share);
  virtual std::unique_ptr<ro_file> OpenO(iterator* entry, bool share);
  virtual std::unique_ptr<rio_file> OpenIO(const file_identifier* entry, bool share);
  virtual std::unique_ptr<rio_file> OpenIO(iterator* entry, bool share);
  virtual std::unique_ptr<rio_file> OpenIO(std::u16string_view name, bool share) = 0;
  virtual std::unique_ptr<rio_file> Create(std::u16string_view name, bool share,
                                           SecurityAttributesSource* security = nullptr) = 0;

  virtual std::unique_ptr<rio_dir> OpenDir(const file_identifier* entry);
  virtual std::unique_ptr<rio_dir> OpenDir(iterator* entry);
  virtual std::unique_ptr<rio_dir> OpenDir(std::u16string_view name) = 0;
  virtual std::unique_ptr<rio_dir> OpenDirByPath(std::u16string_view& path) = 0;
  virtual std::unique_ptr<rio_dir> OpenSpecialDir(SpecialDir id);
  std::unique_ptr<rio_dir> OpenRioDir() override;

  std::unique_ptr<iterator> GetIterator(const file_identifier* entry) override;

 protected:
  // The entry's name; nothing, with FileError::Open stored, when there is no entry.
  std::optional<std::u16string_view> NameOf(const file_identifier* entry,
                                            const Common::ErrorSite& site = {});
  std::optional<std::u16string_view> NameOf(iterator* entry, const Common::ErrorSite& site = {});

 private:
  std::unique_ptr<i_dir> OpenReadDir(const file_identifier* entry) final;
  std::unique_ptr<i_dir> OpenReadDir(iterator* entry) final;
  std::unique_ptr<i_dir> OpenReadDir(std::u16string_view name) final;
  std::unique_ptr<i_dir> OpenReadDirByPath(std::u16string_view& path) final;
  std::unique_ptr<i_dir> OpenReadSpecialDir(SpecialDir id) final;
  std::unique_ptr<ro_file> CreateWriteFile(std::u16string_view name, bool share,
                                           SecurityAttributesSource* security) final;
  std::unique_ptr<ro_dir> OpenWriteDir(std::u16string_view name) final;
  std::unique_ptr<ro_dir> OpenWriteDirByPath(std::u16string_view& path) final;
};

enum class NoCacheMode : uint32_t { CreateAlways = 0, OpenExisting = 1, OpenAlways = 2 };

// Opens files for unbuffered I/O: offsets, lengths and buffer addresses are multiples of the
// sector size. Ask for that size before the first open.
class nocache_dir : public virtual file_object {
 public:
  virtual std::unique_ptr<rio_file> OpenNoCache(std::u16string_view name, NoCacheMode mode,
                                                bool share) = 0;
  virtual uint32_t GetSectorSize() = 0;
};

// Asks a directory for its unbuffered side, which lives as long as the directory.
struct NoCacheDirRequest : ControlRecord<"NCDR"> {
  nocache_dir* dir = nullptr;
};
