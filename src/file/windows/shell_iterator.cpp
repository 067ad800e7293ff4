#include "file/windows/shell_iterator.h"

#include "file/nt/reparse.h"
#include "file/windows/file_time.h"

namespace {

constexpr SFGAOF kWantedAttributes = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR |
                                     SFGAO_BROWSABLE | SFGAO_HIDDEN | SFGAO_LINK;

// Validating these would wait for a medium or for the network.
bool IsSlowToValidate(EntryKind kind) {
  return kind == EntryKind::RemovableDrive || kind == EntryKind::RemoteDrive ||
         kind == EntryKind::CdRomDrive || kind == EntryKind::UnknownDrive;
}

}  // namespace

HRESULT win32_shell_dir::iterator::MoveTo(IdList item) {
  item_ = {std::move(item), kWantedAttributes};
  return GetItemAttributes(*parent_.Get(), item_.list, item_.attributes);
}

void win32_shell_dir::iterator::MoveToValidated(IdList item) {
  if (const HRESULT result = MoveTo(std::move(item)); FAILED(result)) {
    throw MakeShellError(result, FileError::Open);
  }
  if (!IsSlowToValidate(FileType())) {
    item_.attributes = kWantedAttributes | SFGAO_VALIDATE;
    GetItemAttributes(*parent_.Get(), item_.list, item_.attributes);
  }
}

std::unique_ptr<file_identifier> win32_shell_dir::iterator::GetIdentifier() {
  return Guard([&] { return item_.list.ToIdentifier(); });
}

std::u16string_view win32_shell_dir::iterator::FileName() {
  return GetName(item_.name, SHGDN_INFOLDER | SHGDN_FORPARSING);
}

std::u16string_view win32_shell_dir::iterator::DisplayName() {
  return GetName(item_.displayName, SHGDN_INFOLDER);
}

std::u16string_view win32_shell_dir::iterator::GetName(std::optional<std::u16string>& cache,
                                                       DWORD flags) {
  return Guard([&]() -> std::u16string_view {
    if (!cache) {
      cache = GetDisplayName(*parent_.Get(), item_.list, flags);
    }
    return *cache;
  });
}

uint64_t win32_shell_dir::iterator::Size() {
  const WIN32_FIND_DATAW data = FindData();
  return JoinHalves(data.nFileSizeHigh, data.nFileSizeLow);
}

uint64_t win32_shell_dir::iterator::ModificationTime() {
  return FileTimeToMs(FindData().ftLastWriteTime);
}

uint64_t win32_shell_dir::iterator::CreationTime() {
  return FileTimeToMs(FindData().ftCreationTime);
}

uint64_t win32_shell_dir::iterator::AccessTime() {
  return FileTimeToMs(FindData().ftLastAccessTime);
}

WIN32_FIND_DATAW win32_shell_dir::iterator::FindData() {
  return Guard([&] {
    if (!item_.findData) {
      if (!details_) {
        details_ = parent_.Query<IShellFolder2>(IID_IShellFolder2);
      }
      const auto data = details_ ? GetFindData(*details_.Get(), item_.list) : std::nullopt;
      item_.findData = data.value_or(WIN32_FIND_DATAW{});
    }
    return *item_.findData;
  });
}

EntryKind win32_shell_dir::iterator::FileType() {
  return Guard([&] {
    if (!item_.kind) {
      item_.kind = FindKind();
    }
    return *item_.kind;
  });
}

EntryKind win32_shell_dir::iterator::FindKind() {
  const WIN32_FIND_DATAW data = FindData();
  const EntryKind stored = EntryKindFromAttributes(data.dwFileAttributes, data.dwReserved0);
  if (stored != EntryKind::File && stored != EntryKind::Directory) {
    return stored;
  }
  // The Shell also presents some files, archives for one, as folders that can be browsed.
  if (!Has(SFGAO_FOLDER) || (Has(SFGAO_BROWSABLE) && !Has(SFGAO_FILESYSANCESTOR | SFGAO_LINK))) {
    return Has(SFGAO_LINK) ? EntryKind::ShellLink : EntryKind::File;
  }
  return FolderKindFromParsingName(GetDisplayName(*parent_.Get(), item_.list, SHGDN_FORPARSING));
}

Subfolders win32_shell_dir::iterator::SubfolderHint() {
  if (FileType() == EntryKind::File) {
    return Subfolders::NotAFolder;
  }
  if (!item_.subfolders) {
    SFGAOF attributes = SFGAO_HASSUBFOLDER;
    GetItemAttributes(*parent_.Get(), item_.list, attributes);
    item_.subfolders =
        (attributes & SFGAO_HASSUBFOLDER) != 0 ? Subfolders::Present : Subfolders::Unknown;
  }
  return *item_.subfolders;
}

void win32_shell_dir::normal_iterator::Next() {
  Guard([&] {
    do {
      LPITEMIDLIST item = nullptr;
      ULONG fetched = 0;
      const HRESULT result =
          items_ ? ShellGuard([&] { return items_->Next(1, &item, &fetched); }) : S_FALSE;
      if (result != S_OK) {
        throw MakeShellError(result, FAILED(result) ? FileError::Read : FileError::EndOfFile);
      }
      MoveTo(IdList::Adopt(item));
    } while (!Has(SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR));
  });
}
