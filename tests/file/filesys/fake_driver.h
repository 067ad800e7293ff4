// A driver over a tree in memory that records what the framework asks of it.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/objects.h"
#include "support/disk/test_disk.h"

// Keeps a tree in memory and lets a driver with its directories, files and iterators act on it,
// while many of their operations leave a line in a log. A node's id is its index in the list of
// nodes, and directories map names to ids, so two names can share one node. A test fills the
// volume with Add, runs the framework over a FakeDriver and takes the log. The driver and the
// objects it opens refer to the volume, which must outlive them.
struct FakeVolume {
  struct Node {
    EntryKind kind = EntryKind::Directory;
    std::map<std::u16string, uint64_t> children;
    // Not owned: FakeFile enters itself here and its destructor clears the field, so a second Open
    // can find the live object.
    FileSystemDriver::FileObject* openFile = nullptr;
  };
  struct Block {
    uint32_t kind;
    std::string data;
  };
  using Calls = std::vector<std::string>;

  // Adds an entry with its parents; a path that ends in "/" is a directory.
  void Add(std::u16string_view path, EntryKind kind = EntryKind::File) {
    // For "a/b" the name "a" is shorter than the rest of the path and becomes a directory, while
    // "b" equals the rest and gets the given kind. For "a/b/" the slash makes "b" a directory too.
    // The minimum keeps the last step within a path without a final slash.
    for (uint64_t id = 0; !path.empty();) {
      const std::u16string name(path.substr(0, path.find(u'/')));
      id = AddChild(id, name, name.size() == path.size() ? kind : EntryKind::Directory);
      path.remove_prefix(std::min(name.size() + 1, path.size()));
    }
  }
  uint64_t AddChild(uint64_t parent, std::u16string_view name, EntryKind kind) {
    // nodes.size() is the index that a new node will get. If the name exists, nothing is added,
    // its old id is returned and the given kind is ignored.
    const auto [child, added] = nodes[parent].children.emplace(name, nodes.size());
    if (added) {
      nodes.push_back({kind});
    }
    return child->second;
  }
  void Log(const std::string& call, std::u16string_view name = {}) {
    calls.push_back(name.empty() ? call : call + " " + Utf16ToUtf8(name));
  }
  Calls TakeCalls() { return std::exchange(calls, {}); }

  TestDisk disk{64 * 1024};
  // Starts with one node, the directory with id 0. A deque leaves references valid when it grows
  // at the end, which FakeDirectory needs for its children.
  std::deque<Node> nodes{1};
  Calls calls;
  int liveDirectories = 0;
  bool canBackUp = true;
  std::deque<Block> backupBlocks;
  // Does nothing by default, so that Write can call it without a test for an empty function.
  std::function<void()> onWrite = [] {};
};

class FakeBackup final : public FileSystemDriver::BackupObject {
 public:
  // Works on a copy of the blocks, so each backup of the volume delivers the same sequence from
  // its start.
  explicit FakeBackup(const FakeVolume& volume) : blocks_(volume.backupBlocks) {
    blockAlignment_ = 512;
    Announce();
  }
  // May be called only while a block is left, that is, until the stream kind is kFinished. On
  // return the kind already describes the next block. A buffer that is not aligned to 512 bytes
  // yields 0 instead of the size, which lets a test notice it.
  uint64_t Read(ByteSpan block) override {
    const std::string data = blocks_.front().data;
    CopyBytes(block, ElementBytes(data));
    blocks_.pop_front();
    Announce();
    return reinterpret_cast<uintptr_t>(block.data()) % blockAlignment_ == 0 ? data.size() : 0;
  }

 private:
  void Announce() { streamKind_ = blocks_.empty() ? kFinished : blocks_.front().kind; }

  std::deque<FakeVolume::Block> blocks_;
};

struct FakeRestore final : FileSystemDriver::RestoreObject {
  explicit FakeRestore(FakeVolume& volume) : volume(volume) {}
  void Process(uint8_t kind, ConstByteSpan data) override {
    volume.Log("Process " + std::to_string(kind) + ":" + std::to_string(data.size()));
  }
  void Finish() override { volume.Log("Finish"); }

  FakeVolume& volume;
};

struct FakeFile final : FileSystemDriver::FileObject {
  FakeFile(FakeVolume& volume, uint64_t id) : volume(volume), id(id) {
    volume.nodes[id].openFile = this;
  }
  ~FakeFile() override { volume.nodes[id].openFile = nullptr; }

  uint64_t Size() override { return 100; }
  PhysLocation GetPhysLocation(uint64_t) override { return {}; }
  void Read(ByteSpan, uint64_t, uint64_t&) override {}
  // Reports progress in two steps around the hook: for 1000 bytes the hook runs while done is 500,
  // and afterwards done is 1000. The data is dropped.
  void Write(ConstByteSpan data, uint64_t, uint64_t& done) override {
    done = data.size() / 2;
    volume.onWrite();
    done = data.size();
  }
  void Truncate(uint64_t) override { volume.Log("Truncate"); }
  void SetTime(const EntryTimes&) override {}
  void Flush() override { volume.Log("Flush"); }
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(uint32_t) override {
    volume.Log("Backup file");
    return std::make_unique<FakeBackup>(volume);
  }
  std::unique_ptr<FileSystemDriver::RestoreObject> Restore(uint32_t) override {
    volume.Log("Restore file");
    return std::make_unique<FakeRestore>(volume);
  }

  FakeVolume& volume;
  const uint64_t id;
};

struct FakeIterator final : FileSystemDriver::IteratorObject {
  using Position = std::map<std::u16string, uint64_t>::const_iterator;

  FakeIterator(FakeVolume& volume, FileSystemDriver::DirectoryObject& directory, Position position)
      : volume(volume), directory(directory), position(position) {}

  // The iterator starts on an entry, so callers use that one before the first Next. After false it
  // stands at the end, and its entry must not be read.
  bool Next() override { return ++position != volume.nodes[directory->Id()].children.end(); }
  std::unique_ptr<the_identifier> GetIdentifier() override {
    return std::make_unique<the_identifier>(FileName());
  }
  std::u16string FileName() override { return position->first; }
  uint64_t Size() override { return 100; }
  uint64_t SizeOnDisk() override { return 0; }
  EntryKind FileType() override { return volume.nodes[position->second].kind; }
  uint64_t ModificationTime() override { return 0; }
  uint64_t CreationTime() override { return 0; }
  uint64_t AccessTime() override { return 0; }
  bool IsHidden() override { return false; }
  uint64_t InodeId() override { return position->second; }
  uint64_t StartSector() override { return 1000 + position->second; }

  FakeVolume& volume;
  Pin<FileSystemDriver::DirectoryObject> directory;
  Position position;
};

class FakeDirectory final : public FileSystemDriver::DirectoryObject {
  using Name = std::u16string_view;
  using Iterator = std::unique_ptr<FileSystemDriver::IteratorObject>;
  using File = Ref<FileSystemDriver::FileObject>;

 public:
  FakeDirectory(FileSystemDriver& driver, FakeVolume& volume, uint64_t id)
      : DirectoryObject(driver, id), volume_(volume), children_(volume.nodes[id].children) {
    ++volume_.liveDirectories;
  }
  ~FakeDirectory() override { --volume_.liveDirectories; }

  Iterator GetIterator(const file_identifier& entry) override { return GetIterator(entry.Name()); }
  Iterator GetIterator(Name name) override {
    return std::make_unique<FakeIterator>(volume_, *this, Find(name));
  }
  // An empty directory gives a null pointer. Otherwise the first name goes through Find again, so
  // stored names must already have the form that NormalizeName produces.
  Iterator GetIterator() override {
    return children_.empty() ? nullptr : GetIterator(children_.begin()->first);
  }
  uint64_t FindSubdir(Name name) override {
    volume_.Log("FindSubdir", name);
    if (volume_.nodes[Find(name)->second].kind != EntryKind::Directory) {
      throw MakeError(FileError::Open);
    }
    return Find(name)->second;
  }
  File Open(const file_identifier& entry) override { return Open(entry.Name()); }
  File Open(FileSystemDriver::IteratorObject& entry) override { return Open(entry.FileName()); }
  // Hands out the live object if the node has one, so that all names and all openings of a node
  // share one FakeFile.
  File Open(Name name) override {
    const uint64_t id = Find(name)->second;
    FileSystemDriver::FileObject* open = volume_.nodes[id].openFile;
    return File(open != nullptr ? open : new FakeFile(volume_, id));
  }
  File Create(Name name) override {
    volume_.AddChild(Id(), name, EntryKind::File);
    return Open(name);
  }
  // Only the name goes. The node keeps its place, so other ids stay valid and further links to it
  // still work.
  void Remove(Name name) override { children_.erase(Find(name)); }
  void RemoveDir(Name name) override { Remove(name); }
  void CreateDir(Name name) override { volume_.AddChild(Id(), name, EntryKind::Directory); }
  void Rename(Name oldName, DirectoryObject& parent, Name newName) override {
    // The link has to come first, because it looks up the id under the old name. The node itself
    // keeps its id.
    parent.CreateHardLink(newName, *this, oldName);
    Remove(oldName);
  }
  void CreateHardLink(Name link, DirectoryObject& parent, Name existing) override {
    children_.emplace(link, static_cast<FakeDirectory&>(parent).Find(existing)->second);
  }
  void CreateSymLink(Name name, Name) override {
    volume_.AddChild(Id(), name, EntryKind::FileSymLink);
  }
  void SetDOSAttributes(Name, uint32_t) override {}
  // The three times follow each other without a separator: 1, 2 and 3 for "a" are logged as
  // "SetTime 123 a".
  void SetTime(Name name, const EntryTimes& times) override {
    volume_.Log("SetTime " + std::to_string(times.modification) + std::to_string(times.creation) +
                    std::to_string(times.access),
                name);
  }
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(FileSystemDriver::IteratorObject* entry,
                                                         uint32_t) override {
    volume_.Log("Backup directory " + std::to_string(Id()), entry ? entry->FileName() : u"");
    return std::make_unique<FakeBackup>(volume_);
  }
  std::unique_ptr<FileSystemDriver::RestoreObject> Restore(uint32_t) override {
    volume_.Log("Restore directory " + std::to_string(Id()));
    return std::make_unique<FakeRestore>(volume_);
  }

 private:
  // A Windows driver's own lookups fold case, as FAT and NTFS do.
  FakeIterator::Position Find(Name name) const {
    std::u16string key(name);
    Driver().NormalizeName(key);
    const auto child = children_.find(key);
    if (child == children_.end()) {
      throw MakeError(FileError::NotFound);
    }
    return child;
  }

  FakeVolume& volume_;
  std::map<std::u16string, uint64_t>& children_;
};

// The file system begins at sector kFakeStart of the volume's disk and ends as far from its end.
inline constexpr uint64_t kFakeStart = 10;

template <class Base>
class FakeDriver : public Base {
 public:
  explicit FakeDriver(FakeVolume& volume)
      : Base({&volume.disk, kFakeStart, volume.disk.GetSectorCount() - 2 * kFakeStart}),
        volume_(volume) {}

  DriveSpace GetDriveSize() override { return {}; }
  std::u16string GetVolumeLabel() override { return u"label"; }
  bool CanBackup() override { return volume_.canBackUp; }
  bool CanRestore() override { return volume_.canBackUp; }
  std::unique_ptr<FileSystemDriver::DirectoryObject> OpenDir(uint64_t id) override {
    return std::make_unique<FakeDirectory>(*this, volume_, id);
  }
  std::string_view FSType() override { return "Fake"; }
  uint32_t BufferExtraSize() override { return 16; }
  uint64_t RootDirectoryId() override { return 77; }

 private:
  FakeVolume& volume_;
};

using FakePosixDriver = FakeDriver<FileSystemDriverPosix>;

// Its directories have lower-case names.
struct FakeWindowsDriver final : FakeDriver<FileSystemDriverWindows> {
  using FakeDriver::FakeDriver;
  int CompareNames(const file_identifier&, const file_identifier&) override { return 0; }
  // A lookup of "README" thus finds "readme", but an entry added as "README" would not be found.
  void NormalizeName(std::u16string& name) override { ToLower(name); }
};
