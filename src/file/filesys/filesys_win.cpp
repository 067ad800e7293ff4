// The view with paths of the form C:\dir\. The letter is C whatever the volume.

#include <algorithm>

#include "file/filesys/driver_view.h"

namespace {

constexpr std::u16string_view kDrive = u"C:";
constexpr std::u16string_view kDriveRoot = u"C:\\";

bool IsOnDrive(std::u16string_view path) {
  return path.starts_with(kDriveRoot);
}

std::u16string ToDriverPath(std::u16string_view path) {
  if (path.size() <= kDriveRoot.size()) {
    return std::u16string(kRootPath);
  }
  path.remove_prefix(kDrive.size());
  path.remove_suffix(1);
  std::u16string converted(path);
  std::ranges::replace(converted, u'\\', u'/');
  return converted;
}

}  // namespace

class FileSystemDriverWindows::DirReference final : public DriverView<windows_dir> {
 public:
  using rio_dir::OpenDir;

  DirReference(FileSystemDriverWindows& driver, std::u16string path)
      : DriverView(driver, std::move(path)) {}

  std::unique_ptr<rio_dir> OpenDir(Name name) override {
    return Attempt([&] {
      std::u16string path;
      if (!MakePath(name, path, /*allowStreams=*/false) || (!path.empty() && !IsOnDrive(path))) {
        throw MakeError(FileError::Open);
      }
      // A name that climbs above the root stays at the root.
      return std::make_unique<DirReference>(WindowsDriver(),
                                            path.empty() ? std::u16string(kDriveRoot) : path);
    });
  }

  DirRelation CompareDir(i_dir* other) override {
    const std::optional<Name> otherPath = other != nullptr ? other->GetPath() : std::nullopt;
    DirRelation relation = DirRelation::Outside;
    Attempt([&] {
      if (!otherPath) {
        return;
      }
      const std::u16string ours = Normalized(Path());
      if (const std::u16string theirs = Normalized(*otherPath); theirs.starts_with(ours)) {
        relation = theirs == ours ? DirRelation::Same : DirRelation::Inside;
      }
    });
    return relation;
  }

  void SetDOSAttributes(Name name, uint32_t attributes) override {
    Attempt([&] {
      OnEntry(name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        directory.SetDOSAttributes(leaf, attributes);
      });
    });
  }

 private:
  FileSystemDriverWindows& WindowsDriver() const {
    return static_cast<FileSystemDriverWindows&>(Driver());
  }

  std::u16string Normalized(Name path) const {
    std::u16string copy(path);
    Driver().NormalizeName(copy);
    return copy;
  }

  std::optional<ResolvedName> Resolve(Name name) const override {
    std::u16string path;
    if (!MakePath(name, path, /*allowStreams=*/false) || path.empty()) {
      return std::nullopt;
    }
    return ResolvedName{ToDriverPath(path), IsOnDrive(path)};
  }

  // Resolving drops trailing blanks and dots.
  std::optional<std::u16string> PlainName(Name name) const override {
    const std::optional<ResolvedName> resolved =
        IsValidFileName(name, /*driveOnly=*/false) ? Resolve(name) : std::nullopt;
    return resolved ? std::optional(SplitPath(resolved->driverPath).leaf) : std::nullopt;
  }

  bool IsRoot() const override { return Path() == kDriveRoot; }
  Name RootName() const override { return kDrive; }
  DirectoryObject& OwnDirectory() override { return WindowsDriver().GetDirectoryByPath(Path()); }

  void HandleRequest(ControlRequest& request) override {
    if (auto* reparse = request.As<ReparsePointRequest>()) {
      OnEntry(reparse->name, FileError::Open, [&](DirectoryObject& directory, Name leaf) {
        reparse->bytesReturned = directory.GetReparsePoint(leaf, reparse->buffer);
      });
    } else if (const auto* names = request.As<SetShortNameRequest>()) {
      SetShortName(*names);
    } else if (request.Tag() == MakeFilesFirstRequest::kTag && !IsRoot()) {
      throw MakeError(FileError::NotSupported);
    } else {
      Driver().IOCTL(request);
    }
  }

  void SetShortName(const SetShortNameRequest& request) {
    const std::u16string leaf = RequirePlainName(request.name, FileError::Rename);
    if (!IsValidFileName(request.shortName, /*driveOnly=*/false)) {
      throw MakeError(FileError::Rename);
    }
    OwnDirectory().SetShortName(leaf, request.shortName);
    Driver().ClearPathCache();
  }
};

std::unique_ptr<rio_dir> FileSystemDriverWindows::OpenRoot() {
  return std::make_unique<DirReference>(*this, std::u16string(kDriveRoot));
}

std::unique_ptr<rio_dir> FileSystemDriverWindows::OpenPath(std::u16string_view path) {
  std::u16string resolved;
  if (!CombinePath(kDriveRoot, resolved, path, /*allowStreams=*/false)) {
    return nullptr;
  }
  return std::make_unique<DirReference>(*this, std::move(resolved));
}

FileSystemDriver::DirectoryObject& FileSystemDriverWindows::GetDirectoryByPath(
    std::u16string_view path) {
  if (!IsOnDrive(path)) {
    throw MakeError(FileError::Open);
  }
  return FindDirectory(ToDriverPath(path));
}
