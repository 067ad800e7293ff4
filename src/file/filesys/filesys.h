// The base of every file-system driver. A driver includes this header and
// "file/filesys/objects.h", and derives from FileSystemDriverWindows or FileSystemDriverPosix.
//
// Inside a driver a failure is a thrown Common::Error. The views and references that face the rest
// of the program hold the object lock around every call and turn what is thrown, std::bad_alloc
// included, into their stored error; drivers take no lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_view.h"
#include "common/bytes.h"
#include "common/file_error.h"
#include "common/threads.h"
#include "file/dir.h"
#include "file/filesys/lru_list.h"
#include "file/filesys/reference_count.h"

namespace Fdisk {
class SimpleDisk;
}
struct BackupParameters;
struct RestoreParameters;

// Selects the entries that a driver shows, by a number whose meaning is the driver's (cluster,
// record or inode). Bit i is bit i % 8 of byte i / 8. The caller keeps the bytes alive.
struct AllocationFilter {
  const uint8_t* bitmap = nullptr;
  uint64_t bitCount = 0;

  bool IsEmpty() const { return bitCount == 0; }
  bool Test(uint64_t bit) const { return bit < bitCount && (bitmap[bit / 8] >> bit % 8 & 1) != 0; }
};

// Where a file system lies: the arguments of every driver's factory and constructor.
struct MountParameters {
  Fdisk::SimpleDisk* volume = nullptr;  // Not owned; it outlives the driver.
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  uint32_t cacheId = 0;            // Drivers with the same id share one memory budget.
  ConstByteSpan firstSector = {};  // Empty when not read yet; valid during construction only.
  AllocationFilter filter = {};
};

struct DriveSpace {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;
  uint32_t allocationUnit = 0;
};

// A mounted file system. It lives as long as a Ref, a view, an open file or an iterator holds it.
class FileSystemMountHandler : public ReferenceCount {
 public:
  virtual void Flush() {}
  virtual std::unique_ptr<rio_dir> OpenRoot() = 0;

  // A view of the directory at a path, or null for a malformed path. Looks nothing up.
  virtual std::unique_ptr<rio_dir> OpenPath(std::u16string_view path) = 0;
};

class FileSystemDriver : public FileSystemMountHandler {
 public:
  class Buffer;
  struct BufferHeader;
  class FileSystemCache;
  class DirectoryObject;
  class FileObject;
  class IteratorObject;
  class BackupObject;
  class RestoreObject;
  class FileReference;
  class IteratorBase;
  class IteratorReference;
  class RootSelfIterator;

  // Whether GetBuffer reads a buffer that is not cached yet.
  enum class Fill { Read, NoRead };

  // Writes nothing: a driver that can write calls ClearDirectoryCache and Flush in its own
  // destructor, and catches what they throw. Every Buffer handle must be gone by now, except those
  // of cached directory objects.
  ~FileSystemDriver() override;

  // ---- What a driver supplies or overrides ----

  // Flushes every file that is open for writing, then writes the dirty buffers back. A failure
  // does not stop the rest from being written; the first one is thrown.
  void Flush() override;

  virtual DriveSpace GetDriveSize() = 0;
  virtual std::u16string GetVolumeLabel() = 0;

  // Negative, 0 or positive; 0 when both name the same entry. Called without the object lock.
  virtual int CompareNames(const file_identifier& first, const file_identifier& second) = 0;

  // Folds a name or a path to the form in which equal names are identical. May be called without
  // the object lock.
  virtual void NormalizeName(std::u16string& name);

  // Answers the driver requests of "file/control.h"; throws "not supported" for others.
  virtual void IOCTL(ControlRequest& request);

  virtual bool CanBackup() { return false; }
  virtual bool CanRestore() { return false; }

  // Runs before the first change of a buffer. Commits and retires a journal overlay.
  virtual void PrepareToWrite();

  // A new object for a directory; id 0 is the root. Use GetDirectory, which caches it.
  virtual std::unique_ptr<DirectoryObject> OpenDir(uint64_t id) = 0;

  virtual std::string_view FSType() = 0;

  // Bytes of zeroed slack that every buffer carries after its sectors.
  virtual uint32_t BufferExtraSize() { return 0; }

  // The file system's own number for its root directory.
  virtual uint64_t RootDirectoryId() = 0;

  // ---- Geometry. Sector numbers count from the start of the file system. ----

  uint32_t SectorSize() const { return sectorSize_; }
  uint64_t SectorCount() const { return sectorCount_; }
  uint64_t StartSector() const { return startSector_; }

  // ---- Buffer cache and sector I/O ----
  // A failed read, or one outside the file system, is FileError::Read; a write likewise.

  // The cached buffer that starts at `first`, or a new one. A cached buffer keeps the length it
  // was made with: it may be longer than asked, and a shorter one is FileError::Corrupted. Buffers
  // of one driver should not overlap. A new NoRead buffer holds zeros, and is forgotten with its
  // last handle unless it was marked dirty.
  Buffer GetBuffer(uint64_t first, uint64_t count, Fill fill = Fill::Read);

  // Forgets the buffer that starts at `first` without writing it, unless a handle holds it.
  void DiscardBuffer(uint64_t first);

  // DiscardBuffer for every buffer that starts within the `count` sectors from `first`.
  void DiscardBuffers(uint64_t first, uint64_t count);

  // Reads whole sectors to memory of any alignment without caching them; cached data wins over the
  // volume. The volume is taken as units of `unitSectors` counted from `unitBase`: for a misaligned
  // destination the last unit comes through GetBuffer.
  void ReadNoCache(ByteSpan destination, uint64_t first, uint64_t unitSectors, uint64_t unitBase);

  // The same for a destination that is aligned to the sector size.
  void ReadNoCacheAligned(ByteSpan destination, uint64_t first);

  // Writes whole sectors: into the cached buffers where there are any, to the volume otherwise.
  // Does not call PrepareToWrite.
  void WriteNoCache(ConstByteSpan source, uint64_t first);

  // Writes the dirty buffers back, without flushing files first. Throws as WriteDirtyBuffers does.
  void FlushBuffers();

  // ---- Journal overlay ----

  // Makes every read see the volume as it would be after its journal was replayed, if the
  // processor for one of the file-system types in the mask can provide that.
  void VirtualJournalReplay(uint32_t fileSystemMask);
  bool HasJournalOverlay() const { return overlay_ != nullptr; }

  // ---- Directory and path caches. The caller holds the object lock. ----
  // Driver paths begin with "/" and separate components with "/".

  // The cache owns the object. Only FindDirectory and RemoveDir delete objects, and only those that
  // no Pin holds.
  DirectoryObject& GetDirectory(uint64_t id);
  DirectoryObject& FindDirectory(std::u16string_view path);

  // Deletes every cached directory object, pinned or not. For destructors, and for constructors
  // that fail: the objects must go before the members of the driver that they use.
  void ClearDirectoryCache();
  void ClearPathCache() { pathCache_.clear(); }

  // ---- For the views ----

  [[nodiscard]] std::unique_lock<Common::RecursiveMutex> LockObjects() {
    return std::unique_lock(objectLock_);
  }

  // These take driver paths, and the object lock.
  void Rename(std::u16string_view oldPath, std::u16string_view newPath);
  void RemoveDir(std::u16string_view path);
  void CreateHardLink(std::u16string_view linkPath, std::u16string_view existingPath);
  void CreateSymLink(std::u16string_view linkPath, std::u16string_view target);

  // Throws when the sharing rules refuse the open. The caller holds the object lock.
  std::unique_ptr<rio_file> CreateFileReference(Ref<FileObject> file, bool write, bool shared);

  // A null object gives an iterator that is at its end.
  std::unique_ptr<i_dir::iterator> CreateIteratorReference(std::unique_ptr<IteratorObject> object);

  // Streams out an entry of the directory, or the directory itself when `entry` is null; re-creates
  // an entry from streams. `lock` is the object lock, held once; it is given up while data moves.
  void Backup(DirectoryObject& directory, IteratorObject* entry, const BackupParameters& request,
              std::unique_lock<Common::RecursiveMutex>& lock);
  void Restore(DirectoryObject& directory, std::u16string_view name,
               const RestoreParameters& request, std::unique_lock<Common::RecursiveMutex>& lock);

 protected:
  using BufferSet = std::map<uint64_t, std::unique_ptr<BufferHeader>>;

  // A derived constructor refuses a volume by throwing.
  explicit FileSystemDriver(const MountParameters& parameters);

  // Writes every dirty buffer in ascending order. One that cannot be written stays dirty, and
  // FileError::Write is thrown after the rest were tried. Only the framework calls it.
  virtual void WriteDirtyBuffers();

  // For overrides of WriteDirtyBuffers: the buffers by first sector, and a write that goes to the
  // volume whatever the cache holds.
  const BufferSet& CachedBuffers() const { return buffers_; }
  [[nodiscard]] Common::Error WriteToVolume(ConstByteSpan source, uint64_t first);

 private:
  struct CacheLookup;

  void Destroy() noexcept override;

  Fdisk::SimpleDisk& CurrentVolume();
  void ReadFromVolume(ByteSpan destination, uint64_t first);
  void TestWriteAccess(uint64_t sector);
  CacheLookup LookUpSectors(uint64_t first, uint64_t count);
  void ReleaseBuffer(BufferHeader& header) noexcept;
  void CheckRange(uint64_t first, uint64_t count, FileError failure) const;

  uint64_t ResolveComponent(uint64_t parentId, std::u16string_view key);
  std::u16string PathKey(std::u16string_view path);
  void TrimDirectoryCache(DirectoryObject& keep);
  bool PathLeadsThrough(std::u16string_view path, uint64_t id);

  Fdisk::SimpleDisk& baseVolume_;
  std::unique_ptr<Fdisk::SimpleDisk> overlay_;
  const uint64_t startSector_;
  const uint64_t sectorCount_;
  const uint32_t sectorSize_;
  bool writePrepared_ = false;

  // Lock order: the object lock, the cache's lock, the buffer lock.
  Common::RecursiveMutex objectLock_;
  Common::RecursiveMutex bufferLock_;

  // Under the buffer lock.
  BufferSet buffers_;
  bool writingBack_ = false;
  const std::shared_ptr<FileSystemCache> cache_;

  // Under the object lock.
  LRUListHead<DirectoryObject> directoriesByAge_;
  LRUListHead<FileObject> writers_;
  std::map<uint64_t, std::unique_ptr<DirectoryObject>> directories_;
  std::map<std::u16string, uint64_t, std::less<>> pathCache_;
};

// Base of the drivers whose views have paths of the form C:\dir\.
class FileSystemDriverWindows : public FileSystemDriver {
 public:
  class DirReference;

  std::unique_ptr<rio_dir> OpenRoot() override;
  std::unique_ptr<rio_dir> OpenPath(std::u16string_view path) override;

  // FindDirectory for a view's path.
  DirectoryObject& GetDirectoryByPath(std::u16string_view path);

 protected:
  using FileSystemDriver::FileSystemDriver;
};

// Base of the drivers whose views are rooted at "/" and compare names exactly.
class FileSystemDriverPosix : public FileSystemDriver {
 public:
  class DirReference;

  std::unique_ptr<rio_dir> OpenRoot() override;
  std::unique_ptr<rio_dir> OpenPath(std::u16string_view path) override;
  int CompareNames(const file_identifier& first, const file_identifier& second) override;

 protected:
  using FileSystemDriver::FileSystemDriver;
};
