#include "resizer/ntfs/directory_walk.h"

#include <algorithm>
#include <string>
#include <vector>

#include "resizer/generic/file_enumerator.h"
#include "resizer/library/name_tables.h"
#include "resizer/ntfs/file_info.h"
#include "resizer/ntfs/index.h"

namespace resizer::ntfs {
namespace {

FileName CheckDirectoryEntry(const FileRecord& directory, const IndexEntry& entry) {
  const FileName name = entry.CheckFileName(directory.GetVolume());
  directory.CheckFileRef(name.Header().parentReference);
  return name;
}

class ExcludePagefilesTraverser final : public IndexTraverser {
 public:
  ExcludePagefilesTraverser(const FileRecord& root, FileList& list) : root_(root), list_(list) {}

  void ProcessRecord(uint64_t /*vcn*/, const IndexEntry& entry) override {
    if (!entry.IsLast() && IsSwapFileName(CheckDirectoryEntry(root_, entry).Text(), true)) {
      list_.Add(entry.Header().fileReference);
    }
  }

 private:
  const FileRecord& root_;
  FileList& list_;
};

class FileFilterTraverser final : public IndexTraverser {
 public:
  FileFilterTraverser(const Volume& volume, FileEnumerator& enumerator, uint32_t identifier,
                      const FileFilter& earlier, bool excludePagefiles)
      : enumerator_(enumerator),
        identifier_(identifier),
        earlier_(earlier),
        excludePagefiles_(excludePagefiles),
        directory_(volume),
        itemRecord_(volume),
        included_(volume.Mft().recordCount),
        visited_(volume.Mft().recordCount) {
    included_.SetRange(0, kMetafileRecordCount, true);
  }

  Bitmap Walk() {
    directory_.Load(kRootRecord);
    stack_.push_back({.selection = FileSelection::IncludeAndAskAboutContent});
    do {
      Require(directory_.IsDirectory() && !visited_.Test(directory_.Number()), ThrowCorruptIndex);
      visited_.Set(directory_.Number());
      File file(directory_);
      TraverseIndex(file, kFileNameIndexName, *this);
    } while (NextDirectory());
    return std::move(included_);
  }

  void ProcessRecord(uint64_t /*vcn*/, const IndexEntry& entry) override {
    if (!entry.IsLast()) {
      entries_.push_back({entry.Header().fileReference, CheckDirectoryEntry(directory_, entry)});
    }
  }

  // In record order, which brings the names of one file together and suits the disk.
  void NextBuffer() override {
    std::ranges::sort(entries_, {}, &Entry::Number);
    for (size_t i = 1; i < entries_.size(); ++i) {
      Require(entries_[i].Number() != entries_[i - 1].Number() ||
                  entries_[i].reference == entries_[i - 1].reference,
              ThrowInvalidFileReference);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      std::u16string name = entries_[i].name.Text();
      const FileSelection selection = Select(i, name);
      Apply(entries_[i], std::move(name), selection);
    }
    entries_.clear();
  }

 private:
  struct Entry {
    uint64_t reference;
    FileName name;

    uint64_t Number() const { return RecordNumberOf(reference); }
  };

  struct Subdirectory {
    uint64_t reference;
    std::u16string name;
    FileSelection selection;
    Bytes image;  // Its record, if that happened to be loaded.
  };

  // A directory on the way from the root to the current one.
  struct Frame {
    uint64_t number = kRootRecord;
    FileSelection selection;
    size_t pathLength = 0;
    std::vector<Subdirectory> subdirectories = {};
    size_t next = 0;
  };

  FileSelection Select(size_t index, std::u16string_view name) {
    const Entry& entry = entries_[index];
    if (name == u".")
      return FileSelection::Exclude;
    if (entry.Number() < kMetafileRecordCount)
      return FileSelection::IncludeWithContent;
    // A DOS name says nothing: the file is met again under its long one.
    if (!earlier_.Keeps(entry.Number()) || entry.name.IsDosOnly() ||
        (excludePagefiles_ && IsSwapFileName(name, /*atRoot=*/stack_.size() == 1))) {
      return FileSelection::Exclude;
    }
    if (stack_.back().selection == FileSelection::IncludeWithContent) {
      return FileSelection::IncludeWithContent;
    }
    FileInfo item(entry.reference, entry.name, FindDosName(index), path_, itemRecord_, identifier_);
    return enumerator_.Select(item);
  }

  const FileName* FindDosName(size_t index) const {
    const uint64_t number = entries_[index].Number();
    if (entries_[index].name.Header().nameSpace != NameSpace::Win32)
      return nullptr;
    for (size_t i = index; i-- > 0 && entries_[i].Number() == number;) {
      if (entries_[i].name.IsDosOnly())
        return &entries_[i].name;
    }
    for (size_t i = index + 1; i < entries_.size() && entries_[i].Number() == number; ++i) {
      if (entries_[i].name.IsDosOnly())
        return &entries_[i].name;
    }
    return nullptr;
  }

  void Apply(const Entry& entry, std::u16string name, FileSelection selection) {
    if (selection < FileSelection::Include || selection > FileSelection::AskAboutContent) {
      throw Canceled();
    }
    if (selection == FileSelection::Exclude)
      return;
    if (selection != FileSelection::AskAboutContent)
      Include(entry.Number());
    if (selection != FileSelection::Include && entry.name.IsDirectory()) {
      stack_.back().subdirectories.push_back(
          {entry.reference, std::move(name), selection,
           itemRecord_.Holds(entry.Number()) ? itemRecord_.SaveImage() : Bytes()});
    }
  }

  // Also keeps the directories above that were waiting for something to be kept in them.
  void Include(uint64_t number) {
    included_.Set(number);
    for (auto frame = stack_.rbegin(); frame->selection == FileSelection::AskAboutContent;
         ++frame) {
      included_.Set(frame->number);
      frame->selection = FileSelection::IncludeAndAskAboutContent;
    }
  }

  bool NextDirectory() {
    while (stack_.back().next == stack_.back().subdirectories.size()) {
      stack_.pop_back();
      if (stack_.empty())
        return false;
    }
    Frame& parent = stack_.back();
    const Subdirectory child = std::move(parent.subdirectories[parent.next++]);
    directory_.LoadReference(child.reference, child.image);
    path_.resize(parent.pathLength);
    path_ += u'/';
    path_ += child.name;
    stack_.push_back({directory_.Number(), child.selection, path_.size()});
    return true;
  }

  FileEnumerator& enumerator_;
  const uint32_t identifier_;
  const FileFilter& earlier_;
  const bool excludePagefiles_;

  FileRecord directory_;
  FileRecord itemRecord_;  // Not directory_, which the collected entries of a root point into.
  std::vector<Entry> entries_;
  std::vector<Frame> stack_;
  std::u16string path_;  // Of the current directory; empty for the root.
  Bitmap included_;
  Bitmap visited_;
};

}  // namespace

Bitmap SelectFiles(const Volume& volume, FileEnumerator& enumerator, uint32_t identifier,
                   const FileFilter& earlier, bool excludePagefiles) {
  return FileFilterTraverser(volume, enumerator, identifier, earlier, excludePagefiles).Walk();
}

FileList ListPagefiles(const Volume& volume) {
  FileList list;
  LoadedFile root(volume, kRootRecord);
  ExcludePagefilesTraverser traverser(root->Base(), list);
  TraverseIndex(*root, kFileNameIndexName, traverser);
  list.Sort();
  return list;
}

}  // namespace resizer::ntfs
