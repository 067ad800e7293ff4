/*
 * Implements the directory and file interfaces with Linux system calls. A name arrives in UTF-16,
 * is turned into a UTF-8 path by PathOf and goes to the kernel; a negative result becomes an
 * exception in Checked, raised inside Guard for files and Attempt for directories. A directory
 * object holds just its path and no descriptor, while a file object owns the descriptor that Open
 * gave it.
 */
#include "support/host_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/clock.h"
#include "common/text.h"

namespace {

// Returns the result of a system call, or throws the error for its failure.
template <class Result>
Result Checked(Result result, FileError fallback) {
  if (result >= 0)
    return result;
  // The cases are failures with the same meaning for every call. Anything else becomes the
  // fallback, which tells what kind of operation failed.
  switch (errno) {
    case ENOENT:
      throw MakeError(FileError::NotFound);
    case EEXIST:
      throw MakeError(FileError::AlreadyExists);
    case ENOSPC:
      throw MakeDiskFullError();
    case ENAMETOOLONG:
      // As Windows answers for a name it cannot hold.
      throw MakeError(fallback).AddWindowsError(206);
    default:
      throw MakeError(fallback);
  }
}

// Owns the descriptor until destruction. Reads and writes share its one position, which the Seek
// methods move.
class HostFile : public rio_file {
 public:
  explicit HostFile(int descriptor) : descriptor_(descriptor) {}
  ~HostFile() override { close(descriptor_); }

  // Makes one system call, so `done` can be smaller than the buffer; it is 0 at the end of the
  // file.
  void Read(ByteSpan buffer, uint64_t& done) override {
    done = Guard(
        [&] { return Checked(read(descriptor_, buffer.data(), buffer.size()), FileError::Read); });
  }
  void Write(ConstByteSpan data, uint64_t& done) override {
    done = Guard(
        [&] { return Checked(write(descriptor_, data.data(), data.size()), FileError::Write); });
  }
  void Flush() override {
    Guard([&] { Checked(fsync(descriptor_), FileError::Write); });
  }
  // Can also lengthen the file, with zeros. The position stays where it was, even if that is now
  // behind the end.
  void Truncate(uint64_t size) override {
    Guard([&] { Checked(ftruncate(descriptor_, static_cast<off_t>(size)), FileError::Write); });
  }
  uint64_t Seek(int64_t position) override { return Move(position, SEEK_SET); }
  uint64_t SeekRel(int64_t delta) override { return Move(delta, SEEK_CUR); }
  // The delta counts from the end, so -4 in a file of 100 bytes goes to 96.
  uint64_t SeekEnd(int64_t delta) override { return Move(delta, SEEK_END); }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    Lock(F_RDLCK, offset, length, wait);
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    Lock(F_WRLCK, offset, length, wait);
  }
  void Unlock(uint64_t offset, uint64_t length) override { Lock(F_UNLCK, offset, length, false); }

 private:
  uint64_t Move(int64_t offset, int origin) {
    return Guard([&] { return Checked(lseek(descriptor_, offset, origin), FileError::Seek); });
  }

  // These locks belong to the open file and not to the process, so two handles within one process
  // do conflict, and closing one does not drop the other's locks. A length of 0 reaches to the end
  // of the file, however far it grows. The l_pid field must be 0 for them, which the initializer
  // sees to by leaving it out.
  void Lock(short type, uint64_t offset, uint64_t length, bool wait) {
    const struct flock range = {.l_type = type,
                                .l_whence = SEEK_SET,
                                .l_start = static_cast<off_t>(offset),
                                .l_len = static_cast<off_t>(length)};
    Guard([&] {
      // Without waiting, a range that is held elsewhere fails at once with FileError::Lock.
      Checked(fcntl(descriptor_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range), FileError::Lock);
    });
  }

  int descriptor_;
};

// One entry found by name, with the status it had at that moment; later changes to the file do not
// show. The name is a copy, so the view from FileName stays valid as long as the entry. There is
// no second entry, so Next goes straight to the end.
class HostEntry : public i_dir::iterator {
 public:
  HostEntry(std::u16string_view name, const struct stat& status) : name_(name), status_(status) {}

  void Next() override { Fail(FileError::EndOfFile); }
  std::unique_ptr<file_identifier> GetIdentifier() override {
    return std::make_unique<the_identifier>(name_);
  }
  std::u16string_view FileName() override { return name_; }
  uint64_t Size() override { return status_.st_size; }
  EntryKind FileType() override {
    // Everything that is not a directory counts as a file. The status comes from stat, which
    // follows symbolic links, so a link shows the kind of its target.
    return S_ISDIR(status_.st_mode) ? EntryKind::Directory : EntryKind::File;
  }
  uint64_t ModificationTime() override { return status_.st_mtime * kMsPerSecond; }

 private:
  std::u16string name_;
  struct stat status_;
};

// The using declarations keep the base class's other overloads visible, which the overrides of the
// same name would hide.
class HostDir : public rio_dir, public nocache_dir {
 public:
  explicit HostDir(std::string path) : path_(std::move(path)) {}

  using rio_dir::GetIterator;
  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenIO;
  using rio_dir::OpenO;
  std::unique_ptr<ri_file> OpenI(std::u16string_view name, bool) override {
    return Open(name, O_RDONLY);
  }
  std::unique_ptr<ro_file> OpenO(std::u16string_view name, bool) override {
    return Open(name, O_WRONLY);
  }
  std::unique_ptr<rio_file> OpenIO(std::u16string_view name, bool) override {
    return Open(name, O_RDWR);
  }
  std::unique_ptr<rio_file> Create(std::u16string_view name, bool,
                                   SecurityAttributesSource*) override {
    return Open(name, O_RDWR | O_CREAT | O_TRUNC);
  }
  std::unique_ptr<rio_file> OpenNoCache(std::u16string_view name, NoCacheMode mode, bool) override {
    // OpenExisting adds no flag, CreateAlways creates and empties, and any other mode creates a
    // missing file but keeps the content of one that exists.
    const int flags = O_RDWR | (mode != NoCacheMode::OpenExisting ? O_CREAT : 0) |
                      (mode == NoCacheMode::CreateAlways ? O_TRUNC : 0);
    auto file = Open(name, flags | O_DIRECT);
    // A file system without direct I/O refuses the flag, so the file is opened again without it.
    // The second attempt follows any failure, so the error that remains for a missing file is that
    // of the second.
    return file ? std::move(file) : Open(name, flags);
  }
  uint32_t GetSectorSize() override { return AlignedBuffer::kDefaultAlignment; }

  // Does not look whether the folder exists; a wrong name shows up at the first use of the result.
  // For "." the path is kept as it is, so that CompareDir finds both to be the same.
  std::unique_ptr<rio_dir> OpenDir(std::u16string_view name) override {
    ClearError();
    return std::make_unique<HostDir>(name == u"." ? path_ : PathOf(name));
  }
  std::unique_ptr<rio_dir> OpenDirByPath(std::u16string_view& path) override {
    return OpenLeadingPart(path, u"/\\",
                           [this](std::u16string_view name) { return OpenDir(name); });
  }

  std::unique_ptr<iterator> GetIterator(std::u16string_view name) override {
    return Attempt([&] {
      struct stat status {};
      Checked(stat(PathOf(name).c_str(), &status), FileError::Open);
      return std::make_unique<HostEntry>(name, status);
    });
  }
  // Listing is not offered: the caller gets a null pointer and the error NotSupported.
  std::unique_ptr<iterator> GetIterator() override {
    SetError(FileError::NotSupported);
    return nullptr;
  }
  std::unique_ptr<iterator> GetSelfIterator() override { return GetIterator(u"."); }

  DirRelation CompareDir(i_dir* other) override {
    const auto* host = dynamic_cast<HostDir*>(other);
    if (!host || !host->path_.starts_with(path_))
      return DirRelation::Outside;
    return host->path_ == path_ ? DirRelation::Same : DirRelation::Inside;
  }
  int CompareIdentifiers(const file_identifier* left, const file_identifier* right) override {
    return left->Name().compare(right->Name());
  }
  EntryKind GetDriveKind() override { return EntryKind::FixedDrive; }
  DriveSize GetDriveSize() override {
    return Attempt([&] {
      struct statvfs disk {};
      Checked(statvfs(path_.c_str(), &disk), FileError::Read);
      // The counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. The last
      // value leaves out the blocks that are reserved for privileged users, which the second
      // includes.
      return DriveSize{disk.f_blocks * disk.f_frsize, disk.f_bfree * disk.f_frsize,
                       disk.f_bavail * disk.f_frsize};
    });
  }

  // unlink refuses a directory; RemoveDir is there for those, and takes only empty ones.
  void Remove(std::u16string_view name) override {
    Attempt([&] { Checked(unlink(PathOf(name).c_str()), FileError::Remove); });
  }
  void Rename(std::u16string_view oldName, std::u16string_view newName) override {
    Attempt([&] {
      // An existing file of the new name is replaced without an error.
      Checked(rename(PathOf(oldName).c_str(), PathOf(newName).c_str()), FileError::Rename);
    });
  }
  void CreateDir(std::u16string_view name, SecurityAttributesSource*) override {
    Attempt([&] { Checked(mkdir(PathOf(name).c_str(), 0777), FileError::Create); });
  }
  void RemoveDir(std::u16string_view name) override {
    Attempt([&] { Checked(rmdir(PathOf(name).c_str()), FileError::Remove); });
  }
  void IOCTL(ControlRequest& request) override {
    ClearError();
    if (auto* unbuffered = request.As<NoCacheDirRequest>()) {
      // The request receives a plain pointer to this object, which is valid only while the
      // directory lives.
      unbuffered->dir = this;
    } else {
      rio_dir::IOCTL(request);
    }
  }

 private:
  // In the directory "/tmp/d" the name "sub\x" becomes "/tmp/d/sub/x". A name that starts with
  // either slash is absolute and ignores the directory.
  std::string PathOf(std::u16string_view name) const {
    std::string path = Utf16ToUtf8(name);
    std::ranges::replace(path, '\\', '/');
    return path.starts_with('/') ? path : path_ + "/" + path;
  }

  std::unique_ptr<rio_file> Open(std::u16string_view name, int flags) {
    return Attempt([&] {
      // O_CLOEXEC keeps the descriptor out of programs that the tests start. The mode matters only
      // when a file is created, and the umask still reduces it.
      return std::make_unique<HostFile>(
          Checked(open(PathOf(name).c_str(), flags | O_CLOEXEC, 0666), FileError::Open));
    });
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<rio_dir> OpenHostDir(const std::string& path) {
  return std::make_unique<HostDir>(path);
}
