#include "file/windows/win32_shell.h"

#include <algorithm>
#include <array>

#include "file/control.h"
#include "file/nt/long_path.h"
#include "file/windows/all_users_folder.h"
#include "file/windows/api_error.h"
#include "file/windows/host_dir.h"
#include "file/windows/shell_iterator.h"
#include "file/windows/thread_settings.h"

namespace {

std::unique_ptr<i_dir> OpenAbsolute(const IdList& list) {
  return std::make_unique<win32_shell_dir>(BindToFolder(GetDesktopFolder(), list), list);
}

std::unique_ptr<i_dir> OpenFolderByName(std::u16string_view name) {
  return OpenAbsolute(ParseDisplayName(*GetDesktopFolder().Get(), std::u16string(name)));
}

ShellPtr<IShellFolder> BindToParent(const IdList& list) {
  return BindToFolder(GetDesktopFolder(), list.Parent());
}

LocatedEntry Locate(const IdList& list) {
  return {OpenAbsolute(list.Parent()), list.Last().ToIdentifier()};
}

std::unique_ptr<i_dir> OpenNetworkFolder() try {
  return OpenFolderByName(ShellClass::kNetwork);
} catch (const Common::Error&) {
  return OpenFolderByName(ShellClass::kOldNetwork);
}

std::unique_ptr<rio_dir> OpenComputerLevel() {
  auto computer = CreateRootDir();
  if (!computer) {
    throw MakeError(FileError::OutOfMemory);
  }
  return computer;
}

std::unique_ptr<rio_dir> OpenDirOrThrow(rio_dir& parent, std::u16string_view name) {
  auto dir = parent.OpenDir(name);
  parent.ThrowIfError();
  return dir;
}

bool IsServerOrShareRoot(std::u16string_view path) {
  return path.starts_with(kNetworkPrefix) &&
         std::ranges::count(path.substr(kNetworkPrefix.size()), u'\\') <= 2;
}

}  // namespace

std::unique_ptr<i_dir> CreateShellRootDir() {
  std::unique_ptr<i_dir> desktop;
  if (GetDesktopFolder()) {
    (void)CaptureError([&] { desktop = OpenAbsolute({}); });
  }
  return desktop;
}

std::unique_ptr<ri_file> win32_shell_dir::RefuseFile() {
  SetError(FileError::NotSupported);
  return nullptr;
}

std::unique_ptr<i_dir> win32_shell_dir::OpenChild(const IdList& item) const {
  return std::make_unique<win32_shell_dir>(BindToFolder(folder_, item), list_ + item);
}

std::unique_ptr<i_dir> win32_shell_dir::OpenReadDir(const file_identifier* entry) {
  return Attempt([&] { return OpenChild(IdList::FromIdentifier(entry)); });
}

std::unique_ptr<i_dir> win32_shell_dir::OpenReadDir(i_dir::iterator* entry) {
  return Attempt([&] {
    const auto identifier = entry != nullptr ? entry->GetIdentifier() : nullptr;
    return OpenChild(IdList::FromIdentifier(identifier.get()));
  });
}

std::unique_ptr<i_dir> win32_shell_dir::OpenReadDir(std::u16string_view name) {
  return Attempt([&] { return OpenByName(name); });
}

std::unique_ptr<i_dir> win32_shell_dir::OpenReadDirByPath(std::u16string_view& path) {
  return OpenLeadingPart(path, u"/\\:", [&](std::u16string_view part) { return OpenDir(part); });
}

std::unique_ptr<i_dir> win32_shell_dir::OpenByName(std::u16string_view name) {
  if (name == u".") {
    return OpenChild({});
  }
  if (name == u"..") {
    return OpenAbsolute(list_.Parent());
  }
  if (GetPath()->empty()) {
    return OpenFolderByName(name);
  }
  const auto own = OpenFileSystemDir();
  const auto named = OpenDirOrThrow(*own, name);
  std::u16string_view path = *named->GetPath();
  if (path.size() > kDriveRootLength) {
    path.remove_suffix(1);
  }
  if (own->CompareDir(named.get()) != DirRelation::Inside) {
    return OpenFolderByName(path);
  }
  path.remove_prefix(own->GetPath()->size());
  return OpenChild(ParseDisplayName(*folder_.Get(), std::u16string(path)));
}

std::unique_ptr<i_dir> win32_shell_dir::OpenReadSpecialDir(SpecialDir id) {
  return Attempt([&] {
    switch (id) {
      case SpecialDir::Computer:
        return OpenFolderByName(ShellClass::kComputer);
      case SpecialDir::Network:
        return OpenNetworkFolder();
      case SpecialDir::Documents:
        return OpenFolderByName(ShellClass::kDocuments);
      case SpecialDir::CommonAppData:
      case SpecialDir::ProgramData:
        return OpenSystemFolder(CSIDL_COMMON_APPDATA);
      case SpecialDir::RoamingAppData:
        return OpenSystemFolder(CSIDL_APPDATA);
      case SpecialDir::LocalAppData:
        return OpenSystemFolder(CSIDL_LOCAL_APPDATA);
      case SpecialDir::Desktop:
        return OpenSystemFolder(CSIDL_DESKTOPDIRECTORY);
      default:
        throw MakeError(FileError::NotSupported);
    }
  });
}

std::unique_ptr<i_dir> win32_shell_dir::OpenSystemFolder(int number) {
  std::array<wchar_t, MAX_PATH> known{};
  const HRESULT result = SHGetFolderPathW(nullptr, number | CSIDL_FLAG_CREATE, nullptr,
                                          SHGFP_TYPE_CURRENT, known.data());
  if (SUCCEEDED(result)) {
    return OpenByName(AsUtf16(known.data()));
  }
  // What belongs to one user must not end up in the folder of all.
  if (number != CSIDL_COMMON_APPDATA) {
    throw MakeError(FileError::Open).AddHResult(result);
  }
  const std::u16string guessed = GuessAllUsersDataPath();
  try {
    return OpenByName(guessed);
  } catch (const Common::Error&) {
    CreateDirectoryW(AsWide(guessed), nullptr);
    return OpenByName(guessed);
  }
}

std::unique_ptr<rio_dir> win32_shell_dir::OpenFileSystemDir() {
  return OpenDirOrThrow(*OpenComputerLevel(), *GetPath());
}

std::unique_ptr<rio_dir> win32_shell_dir::OpenRioDir() {
  return Attempt([&] { return OpenFileSystemDir(); });
}

std::unique_ptr<i_dir::iterator> win32_shell_dir::GetIterator(const file_identifier* entry) {
  return Attempt([&] {
    auto item = std::make_unique<iterator>(folder_);
    item->MoveToValidated(IdList::FromIdentifier(entry));
    return item;
  });
}

std::unique_ptr<i_dir::iterator> win32_shell_dir::GetIterator(std::u16string_view name) {
  return Attempt([&] {
    auto item = std::make_unique<iterator>(folder_);
    item->MoveTo(ParseDisplayName(*folder_.Get(), std::u16string(name)));
    return item;
  });
}

std::unique_ptr<i_dir::iterator> win32_shell_dir::GetIterator() {
  return Attempt([&] {
    auto items = std::make_unique<normal_iterator>(folder_, EnumerateItems());
    items->Next();
    if (!items->GetError().Is(FileError::EndOfFile)) {
      items->ThrowIfError();
    }
    return items;
  });
}

std::unique_ptr<i_dir::iterator> win32_shell_dir::GetSelfIterator() {
  return Attempt([&] {
    auto item = std::make_unique<iterator>(BindToParent(list_));
    item->MoveTo(list_.Last());
    return item;
  });
}

ShellPtr<IEnumIDList> win32_shell_dir::EnumerateItems() {
  const HWND owner = GetThreadOwnerWindow();
  const AccessDeniedHandler askUser = GetThreadAccessDeniedHandler();
  for (;;) {
    ShellPtr<IEnumIDList> items;
    const HRESULT result = ShellGuardWithRetry([&] {
      return folder_->EnumObjects(
          owner, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, items.Put());
    });
    if (SUCCEEDED(result)) {
      return items;
    }
    // With an owner window the Shell has asked the user itself.
    if (result != E_ACCESSDENIED || owner != nullptr || askUser == nullptr ||
        !IsServerOrShareRoot(*GetPath()) || !askUser(*this, u"")) {
      throw MakeShellError(result, FileError::Open);
    }
  }
}

std::optional<std::u16string_view> win32_shell_dir::GetPath() {
  if (path_.empty()) {
    (void)CaptureError([&] {
      std::u16string path = FindPath();
      if (!path.ends_with(u'\\')) {
        path += u'\\';
      }
      if (path.size() >= kDriveRootLength &&
          (path.starts_with(kNetworkPrefix) || (StartsWithDrive(path) && path[2] == u'\\'))) {
        path_ = std::move(path);
      }
    });
  }
  return path_;
}

std::u16string win32_shell_dir::FindPath() const {
  if (std::u16string target = GetFolderLinkPath(folder_); !target.empty()) {
    return target;
  }
  std::array<wchar_t, MAX_PATH> path{};
  if (SHGetPathFromIDListW(list_.Get(), path.data())) {
    return AsUtf16(path.data());
  }
  // A server has no file-system path, but it has a name.
  const std::u16string name =
      GetDisplayName(*BindToParent(list_).Get(), list_.Last(), SHGDN_FORPARSING);
  return name.starts_with(kNetworkPrefix) ? name : u"";
}

DirRelation win32_shell_dir::CompareDir(i_dir* other) {
  DirRelation relation = DirRelation::Outside;
  if (other != nullptr) {
    (void)CaptureError([&] {
      const IdList list = IdList::FromBytes(other->GetIdList(nullptr, /*relative=*/false));
      const size_t depth = list_.Count();
      if (list.Count() >= depth && (depth == 0 || list.First(depth) == list_)) {
        relation = list.Count() == depth ? DirRelation::Same : DirRelation::Inside;
      }
    });
  }
  return relation;
}

int win32_shell_dir::CompareIdentifiers(const file_identifier* left, const file_identifier* right) {
  return Attempt([&]() -> int {
    const IdList first = IdList::FromIdentifier(left);
    const IdList second = IdList::FromIdentifier(right);
    return static_cast<int16_t>(
        ShellGuard([&] { return folder_->CompareIDs(0, first.Get(), second.Get()); }));
  });
}

EntryKind win32_shell_dir::GetDriveKind() {
  const auto dir = OpenRioDir();
  return dir ? dir->GetDriveKind() : EntryKind::UnknownDrive;
}

DriveSize win32_shell_dir::GetDriveSize() {
  return Attempt([&] {
    const auto dir = OpenFileSystemDir();
    return Forward(*dir, [&] { return dir->GetDriveSize(); });
  });
}

void win32_shell_dir::EnableNotification(std::shared_ptr<dir_change_callback> callback) {
  Attempt([&] { watch_.Enable(list_, callback); });
}

LocatedEntry win32_shell_dir::ResolveSymLinks(const file_identifier* entry, uint32_t flags) {
  return Attempt([&] {
    const auto target = entry != nullptr
                            ? GetLinkTarget(*folder_.Get(), IdList::FromIdentifier(entry),
                                            (flags & kSearchMovedTarget) != 0)
                            : std::nullopt;
    return target ? Locate(*target) : i_dir::ResolveSymLinks(entry, flags);
  });
}

ShellIdList win32_shell_dir::GetIdList(const file_identifier* entry, bool relative) {
  return Attempt([&] {
    if (entry == nullptr) {
      return relative ? ShellIdList() : list_.ToBytes();
    }
    const IdList item = IdList::FromIdentifier(entry);
    return (relative ? item : list_ + item).ToBytes();
  });
}

LocatedEntry win32_shell_dir::OpenParentByIdList(ConstByteSpan absoluteIdList) {
  return Attempt([&] { return Locate(IdList::FromBytes(absoluteIdList)); });
}

std::unique_ptr<file_identifier> win32_shell_dir::MakeIdentifier(const IdList& list,
                                                                 bool verbatim) const {
  return (verbatim ? list : list_ + list).ToIdentifier();
}

void win32_shell_dir::IOCTL(ControlRequest& request) {
  Attempt([&] {
    if (const auto* password = request.As<SetPasswordRequest>()) {
      // A folder without a directory passes on only credentials that name their path; one
      // whose directory cannot be opened fails unless they do.
      std::unique_ptr<rio_dir> dir;
      const Common::Error refused =
          GetPath()->empty() ? Common::Error() : CaptureError([&] { dir = OpenFileSystemDir(); });
      if (!dir && password->path) {
        dir = OpenComputerLevel();
      } else if (!dir) {
        ThrowIfFailed(refused);
        return;
      }
      Forward(*dir, [&] { dir->IOCTL(request); });
    } else if (auto* systemPath = request.As<SystemPathRequest>()) {
      systemPath->path = *GetPath();
    } else {
      file_object::IOCTL(request);
    }
  });
}
