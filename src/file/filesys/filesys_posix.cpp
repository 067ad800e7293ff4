// The view with paths of the form /dir, which are driver paths as they stand.

#include <algorithm>

#include "file/filesys/driver_view.h"

namespace {

// A driver would cut such a name short, and so mean another entry.
bool HasNul(std::u16string_view name) {
  return name.find(u'\0') != name.npos;
}

bool IsValidPosixName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == name.npos &&
         !HasNul(name);
}

// ".." never climbs above the root.
std::u16string CombinePosixPath(std::u16string_view base, std::u16string_view name) {
  std::u16string path(name.starts_with(u'/') ? kRootPath : base);
  while (!name.empty()) {
    const std::u16string_view component = name.substr(0, name.find(u'/'));
    name.remove_prefix(std::min(component.size() + 1, name.size()));
    if (component == u"..") {
      path = SplitPath(path).parent;
    } else if (!component.empty() && component != u".") {
      path += path == kRootPath ? u"" : u"/";
      path += component;
    }
  }
  return path;
}

DirRelation ComparePosixPaths(std::u16string_view outer, std::u16string_view inner) {
  if (inner == outer) {
    return DirRelation::Same;
  }
  const bool isInside = inner.starts_with(outer) &&
                        (outer.empty() || outer.ends_with(u'/') || inner[outer.size()] == u'/');
  return isInside ? DirRelation::Inside : DirRelation::Outside;
}

}  // namespace

class FileSystemDriverPosix::DirReference final : public DriverView<rio_dir> {
 public:
  using rio_dir::OpenDir;

  DirReference(FileSystemDriver& driver, std::u16string_view path)
      : DriverView(driver), path_(path), pathText_(IsRoot() ? path_ : path_ + u'/') {}

  std::unique_ptr<rio_dir> OpenDir(Name name) override {
    return Attempt([&] {
      const std::optional<ResolvedName> resolved = Resolve(name);
      if (!resolved) {
        throw MakeError(FileError::Open);
      }
      return std::make_unique<DirReference>(Driver(), resolved->driverPath);
    });
  }

  std::unique_ptr<rio_dir> OpenDirByPath(Name& path) override {
    return OpenLeadingPart(path, u"/", [&](Name leading) { return OpenDir(leading); });
  }

  std::optional<Name> GetPath() override { return pathText_; }
  bool IsSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  DirRelation CompareDir(i_dir* other) override {
    const auto* view = dynamic_cast<const DirReference*>(other);
    return view != nullptr && &view->Driver() == &Driver() ? ComparePosixPaths(path_, view->path_)
                                                           : DirRelation::Outside;
  }

  void CreateSymLink(Name linkName, Name target) override {
    if (target.empty()) {
      SetError(FileError::Create);
    } else {
      DriverView::CreateSymLink(linkName, target);
    }
  }

  void SetUnixPermissions(Name name, uint32_t mode) override {
    Attempt([&] {
      OnEntry(name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.SetUnixPermissions(leaf, mode);
      });
    });
  }

  void SetUnixOwner(Name name, uint32_t owner, uint32_t group) override {
    Attempt([&] {
      OnEntry(name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.SetUnixOwner(leaf, owner, group);
      });
    });
  }

  void CreateDeviceNode(Name name, EntryKind kind, uint32_t permissions, int32_t major,
                        int32_t minor) override {
    Attempt([&] {
      OnEntry(name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.CreateDeviceNode(leaf, kind, static_cast<uint16_t>(permissions), major, minor);
      });
    });
  }

 private:
  std::optional<ResolvedName> Resolve(Name name) const override {
    if (name.empty() || HasNul(name)) {
      return std::nullopt;
    }
    return ResolvedName{CombinePosixPath(path_, name)};
  }

  std::optional<std::u16string> PlainName(Name name) const override {
    return IsValidPosixName(name) ? std::optional<std::u16string>(name) : std::nullopt;
  }

  bool IsRoot() const override { return path_.size() <= kRootPath.size(); }
  Name RootName() const override { return kRootPath; }
  DirectoryObject& OwnDirectory() override { return Driver().FindDirectory(path_); }

  void HandleRequest(ControlRequest& request) override {
    if (const auto* times = request.As<SetEntryTimesRequest>()) {
      OnEntry(times->name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.SetTime(leaf, {times->modification, times->creation, times->access});
      });
    } else {
      Driver().IOCTL(request);
    }
  }

  const std::u16string path_;
  const std::u16string pathText_;
};

std::unique_ptr<rio_dir> FileSystemDriverPosix::OpenRoot() {
  return OpenPath(kRootPath);
}

std::unique_ptr<rio_dir> FileSystemDriverPosix::OpenPath(std::u16string_view path) {
  return std::make_unique<DirReference>(*this, path);
}

int FileSystemDriverPosix::CompareNames(const file_identifier& first,
                                        const file_identifier& second) {
  return first.Name().compare(second.Name());
}
