/*
 * Implements a directory over a volume in memory, which keeps files and folders under flat keys:
 * the path below the root, without a backslash at its end. MemoryDir turns names into keys with
 * KeyOf, checks them against the volume and throws file errors within Attempt. Operations that
 * open or change files consult the volume's fault plan first, so a planned fault leaves the volume
 * as it was. Directories opened from one another share the volume and see each other's changes.
 */
#include "support/memory_dir.h"

#include <algorithm>

namespace {

struct Entry {
  std::u16string name;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
};

// Walks a list made in advance, so later changes to the volume do not disturb it. Running off the
// end is reported as EndOfFile, and an empty list reports it from the constructor on.
class Listing final : public i_dir::iterator {
 public:
  explicit Listing(std::vector<Entry> entries) : entries_(std::move(entries)) { StopAtEnd(); }

  void Next() override {
    ++index_;
    StopAtEnd();
  }
  std::unique_ptr<file_identifier> GetIdentifier() override {
    return Guard([&] { return std::make_unique<the_identifier>(FileName()); });
  }
  std::u16string_view FileName() override {
    // The view points into this listing's entries and is valid only while the listing lives.
    return Guard([&] { return std::u16string_view(entries_.at(index_).name); });
  }
  uint64_t Size() override {
    return Guard([&] { return entries_.at(index_).size; });
  }
  EntryKind FileType() override {
    return Guard([&] { return entries_.at(index_).kind; });
  }

 private:
  void StopAtEnd() {
    if (index_ >= entries_.size()) {
      Fail(FileError::EndOfFile);
    }
  }

  std::vector<Entry> entries_;
  size_t index_ = 0;
};

// The parent of a\b\c is a\b; that of a plain name is the empty key, which is the root.
std::u16string ParentOf(const std::u16string& key) {
  const size_t separator = key.rfind(u'\\');
  return separator == key.npos ? u"" : key.substr(0, separator);
}

bool IsFolder(const MemoryVolume& volume, const std::u16string& key) {
  // The root has no entry in `folders`, yet it exists in every volume.
  return key.empty() || volume.folders.contains(key);
}

Entry EntryOf(const MemoryVolume& volume, const std::u16string& key) {
  // Without a separator, rfind gives npos, and adding 1 wraps to 0, so the whole key is the name.
  const std::u16string name = key.substr(key.rfind(u'\\') + 1);
  if (IsFolder(volume, key)) {
    return {name, EntryKind::Directory};
  }
  if (!volume.files.contains(key)) {
    throw MakeError(FileError::NotFound);
  }
  return {name, EntryKind::File, volume.files.at(key)->bytes.size()};
}

std::vector<Entry> EntriesOf(const MemoryVolume& volume, const std::u16string& folder) {
  if (!IsFolder(volume, folder)) {
    throw MakeError(FileError::PathNotFound);
  }
  // The set merges folders and files into one order by key, so a listing does not depend on when
  // they were made.
  std::set<std::u16string> keys = volume.folders;
  for (const auto& [key, content] : volume.files) {
    keys.insert(key);
  }
  std::vector<Entry> entries;
  for (const std::u16string& key : keys) {
    // Only direct children belong to the listing: for folder a, a\b does and a\b\c does not.
    if (ParentOf(key) == folder) {
      entries.push_back(EntryOf(volume, key));
    }
  }
  return entries;
}

void CheckNewName(const MemoryVolume& volume, const std::u16string& key) {
  // The parent is checked first, so a name in a missing folder gives PathNotFound. Files and
  // folders share one set of names.
  if (!IsFolder(volume, ParentOf(key))) {
    throw MakeError(FileError::PathNotFound);
  }
  if (IsFolder(volume, key) || volume.files.contains(key)) {
    throw MakeError(FileError::AlreadyExists);
  }
}

}  // namespace

MemoryContent& MemoryVolume::File(std::u16string_view name) {
  // A new name gets a null pointer here, which is filled below. Nothing checks the name or its
  // parent, so callers that need this use CheckNewName first.
  auto& content = files[std::u16string(name)];
  if (!content) {
    content = std::make_shared<MemoryContent>();
    content->capacity = newFileCapacity;
    if (tracksChanges) {
      content->TrackUnflushedChanges();
    }
  }
  return *content;
}

void MemoryVolume::TrackUnflushedChanges() {
  // The flag covers files made later; the loop covers those that exist now.
  tracksChanges = true;
  for (auto& [key, content] : files) {
    content->TrackUnflushedChanges();
  }
}

void MemoryVolume::CutPower(PowerCut cut, uint64_t seed) {
  for (auto& [key, content] : files) {
    // Each file gets its own seed: from 7, the first takes 7 and the second 8.
    content->CutPower(cut, seed++);
  }
}

MemoryDir::MemoryDir(std::shared_ptr<MemoryVolume> volume, std::u16string_view path)
    : windows_dir(std::u16string(path)), volume_(std::move(volume)) {}

std::u16string MemoryDir::KeyOf(std::u16string_view name) const {
  std::u16string path;
  if (!MakePath(name, path, /*allowStreams=*/false)) {
    throw MakeError(FileError::Open);
  }
  if (!path.starts_with(MemoryVolume::kRoot)) {
    throw MakeError(FileError::PathNotFound);
  }
  // The path's last character is no part of the key. What remains after the root is cut off is
  // empty for the root itself.
  path.pop_back();
  return path.erase(0, MemoryVolume::kRoot.size());
}

std::unique_ptr<rio_file> MemoryDir::Open(std::u16string_view name, NoCacheMode mode,
                                          uint32_t alignment) {
  return Attempt([&] {
    // Any mode that could create a file counts as a directory change for the fault plan, even if
    // the file exists already.
    const bool mayCreate = mode != NoCacheMode::OpenExisting;
    volume_->faults->Check(mayCreate ? FaultPlan::kDirChange : FaultPlan::kOpen);
    const std::u16string key = KeyOf(name);
    if (!volume_->files.contains(key)) {
      if (!mayCreate) {
        throw MakeError(FileError::NotFound);
      }
      CheckNewName(*volume_, key);
    }
    MemoryContent& content = volume_->File(key);
    if (mode == NoCacheMode::CreateAlways) {
      // The content is emptied in place, so files already open on it see the change too.
      content.bytes.clear();
      if (volume_->tracksChanges) {
        content.TrackUnflushedChanges();
      }
    }
    // The file shares ownership of the content, so it stays usable after the name is removed or
    // renamed.
    auto file = std::make_unique<MemoryFile>(volume_->files.at(key), volume_->faults);
    file->alignment = alignment;
    file->onControl = volume_->onControl;
    return file;
  });
}

std::unique_ptr<ri_file> MemoryDir::OpenI(std::u16string_view name, bool share) {
  return OpenIO(name, share);
}

std::unique_ptr<ro_file> MemoryDir::OpenO(std::u16string_view name, bool share) {
  return OpenIO(name, share);
}

// The sharing flag has no effect: any number of files may be open on one content.
std::unique_ptr<rio_file> MemoryDir::OpenIO(std::u16string_view name, bool) {
  return Open(name, NoCacheMode::OpenExisting, 1);
}

std::unique_ptr<rio_file> MemoryDir::Create(std::u16string_view name, bool,
                                            SecurityAttributesSource*) {
  return Open(name, NoCacheMode::CreateAlways, 1);
}

std::unique_ptr<rio_file> MemoryDir::OpenNoCache(std::u16string_view name, NoCacheMode mode, bool) {
  return Open(name, mode, volume_->sectorSize);
}

std::unique_ptr<rio_dir> MemoryDir::OpenDir(std::u16string_view name) {
  return Attempt([&] {
    const std::u16string key = KeyOf(name);
    // The path ends in a backslash, which CompareDir relies on. A missing folder can be opened as
    // well; listing it or creating something in it then throws PathNotFound.
    return std::make_unique<MemoryDir>(
        volume_, std::u16string(MemoryVolume::kRoot) + key + (key.empty() ? u"" : u"\\"));
  });
}

std::unique_ptr<i_dir::iterator> MemoryDir::GetIterator(std::u16string_view name) {
  // The listing holds just the named entry, be it a file or a folder, and not a folder's content.
  return Attempt(
      [&] { return std::make_unique<Listing>(std::vector{EntryOf(*volume_, KeyOf(name))}); });
}

std::unique_ptr<i_dir::iterator> MemoryDir::GetIterator() {
  return Attempt([&] { return std::make_unique<Listing>(EntriesOf(*volume_, KeyOf(u"."))); });
}

std::unique_ptr<i_dir::iterator> MemoryDir::GetSelfIterator() {
  return GetIterator(u".");
}

DirRelation MemoryDir::CompareDir(i_dir* other) {
  const auto* dir = dynamic_cast<MemoryDir*>(other);
  if (dir == nullptr || dir->volume_ != volume_ || !dir->Path().starts_with(Path())) {
    return DirRelation::Outside;
  }
  return dir->Path() == Path() ? DirRelation::Same : DirRelation::Inside;
}

int MemoryDir::CompareIdentifiers(const file_identifier* left, const file_identifier* right) {
  return left->Name().compare(right->Name());
}

DriveSize MemoryDir::GetDriveSize() {
  ClearError();
  uint64_t free = volume_->totalBytes;
  for (const auto& [key, content] : volume_->files) {
    // The subtraction stops at zero instead of wrapping: of 100 bytes, files of 80 and 50 leave 20
    // and then 0.
    free -= std::min<uint64_t>(free, content->bytes.size());
  }
  return {volume_->totalBytes, free, free};
}

void MemoryDir::Remove(std::u16string_view name) {
  Attempt([&] {
    volume_->faults->Check(FaultPlan::kDirChange);
    // Only files are looked up, so a folder's name gives NotFound; RemoveDir is for those.
    if (volume_->files.erase(KeyOf(name)) == 0) {
      throw MakeError(FileError::NotFound);
    }
  });
}

void MemoryDir::Rename(std::u16string_view oldName, std::u16string_view newName) {
  Attempt([&] {
    volume_->faults->Check(FaultPlan::kDirChange);
    // The new name is checked before the old entry is taken out, so a refused rename loses
    // nothing. Renaming a file to its own name gives AlreadyExists.
    CheckNewName(*volume_, KeyOf(newName));
    auto entry = volume_->files.extract(KeyOf(oldName));
    if (!entry) {
      throw MakeError(FileError::NotFound);
    }
    volume_->files[KeyOf(newName)] = entry.mapped();
  });
}

void MemoryDir::CreateDir(std::u16string_view name, SecurityAttributesSource*) {
  Attempt([&] {
    volume_->faults->Check(FaultPlan::kDirChange);
    CheckNewName(*volume_, KeyOf(name));
    volume_->folders.insert(KeyOf(name));
  });
}

void MemoryDir::RemoveDir(std::u16string_view name) {
  Attempt([&] {
    volume_->faults->Check(FaultPlan::kDirChange);
    // A missing folder already throws PathNotFound from EntriesOf; one that still has entries
    // gives Remove.
    if (!EntriesOf(*volume_, KeyOf(name)).empty()) {
      throw MakeError(FileError::Remove);
    }
    volume_->folders.erase(KeyOf(name));
  });
}

void MemoryDir::IOCTL(ControlRequest& request) {
  ClearError();
  auto* noCache = request.As<NoCacheDirRequest>();
  // A sector size of zero leaves this request to the base class, like every other kind.
  if (noCache != nullptr && volume_->sectorSize != 0) {
    noCache->dir = this;
  } else {
    windows_dir::IOCTL(request);
  }
}
