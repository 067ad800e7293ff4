// Listing a winnt_dir, and following its links.
#include <array>

#include "common/scope_exit.h"
#include "file/nt/directory_batch.h"
#include "file/nt/long_path.h"
#include "file/nt/reparse.h"
#include "file/nt/security_list.h"
#include "file/windows/api_error.h"
#include "file/windows/drive_iterator.h"
#include "file/windows/file_time.h"
#include "file/windows/nt_api.h"
#include "file/windows/security.h"
#include "file/windows/subst_token.h"
#include "file/windows/win32_file.h"
#include "file/windows/winnt_dir.h"

namespace {

constexpr size_t kBatchSize = 8192;

constexpr auto kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr auto kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr auto kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr auto kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr auto kStatusInvalidLevel = static_cast<NTSTATUS>(0xC0000148);

bool RefusesLayout(NTSTATUS status) {
  return status == kStatusInvalidParameter || status == kStatusNotSupported ||
         status == kStatusInvalidLevel;
}

UniqueNtHandle OpenFolder(const std::u16string& path) {
  const NtFunctions& nt = ResolveNtFunctions();
  if (!nt.createFile || !nt.queryDirectoryFile || !nt.close) {
    throw MakeError(FileError::Read);
  }
  NtObjectAttributes attributes(path);
  IO_STATUS_BLOCK statusBlock{};
  HANDLE folder = nullptr;
  const NTSTATUS status = nt.createFile(
      &folder, SYNCHRONIZE | FILE_LIST_DIRECTORY, attributes.Get(), &statusBlock, nullptr, 0,
      kShareReadWrite, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if ((status & ERROR_SEVERITY_ERROR) == ERROR_SEVERITY_ERROR) {
    throw MakeNtApiError("NtOpenFile", path, FileError::Read, status);
  }
  return UniqueNtHandle(folder);
}

uint32_t ReadHardLinkCount(const std::u16string& path) {
  const UniqueHandle entry = OpenExisting(path, FILE_READ_ATTRIBUTES, kShareAll, kOpenEntryItself);
  if (!entry) {
    throw MakeApiError("OpenFileW", path, FileError::Open);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(entry.Get(), &information)) {
    throw MakeApiError("GetFileInformationByHandleW", path, FileError::NotSupported);
  }
  return information.nNumberOfLinks;
}

std::u16string ReadLinkTarget(const std::u16string& path) {
  const UniqueHandle link = OpenExisting(path, 0, kShareReadWrite, kOpenEntryItself);
  if (!link) {
    throw MakeApiError("OpenReparsePointW", path, FileError::Open);
  }
  const auto data = ReadReparseData(link.Get());
  if (!data) {
    throw MakeApiError("FSCTL_GET_REPARSE_POINT", path, FileError::Open);
  }
  return ParseLinkTarget(*data);
}

std::u16string LinkTargetOf(const std::unique_ptr<i_dir::iterator>& entry) {
  return std::u16string(entry ? entry->SymbolicLinkTarget() : u"");
}

}  // namespace

// Lists with the native query, which gives file ids and short names in the same pass. Only the link
// count, the owner, the link target and the security cost a call for the entry. Answers "GRSQ".
class winnt_dir::iterator final : public i_dir::iterator {
 public:
  // Stands on the first entry of `folder`, which ends with a backslash, or on the one named `mask`.
  iterator(std::u16string_view folder, std::u16string_view mask) : folder_(folder), mask_(mask) {
    Guard([&] {
      const TokenSubstitutionExecutor identity(folder_);
      handle_ = OpenFolder(folder_);
      Advance();
    });
  }

  void Next() override {
    Guard([&] { Advance(); });
  }

  std::unique_ptr<file_identifier> GetIdentifier() override {
    return Guard([&] { return std::make_unique<the_identifier>(entry_.name); });
  }
  std::u16string_view FileName() override { return Entry().name; }
  std::u16string_view ShortName() override { return Entry().shortName; }
  uint64_t Size() override { return Header().size; }
  uint64_t SizeOnDisk() override { return Header().allocationSize; }
  EntryKind FileType() override {
    return EntryKindFromAttributes(Header().attributes, Header().reparseTag);
  }
  uint64_t ModificationTime() override { return EntryTimeToMs(Header().writeTime); }
  uint64_t StatusChangeTime() override { return EntryTimeToMs(Header().changeTime); }
  uint64_t CreationTime() override { return EntryTimeToMs(Header().creationTime); }
  uint64_t AccessTime() override { return EntryTimeToMs(Header().accessTime); }
  uint32_t DOSAttributes() override {
    return HasError() ? kNotAvailable : Header().attributes.Value();
  }
  bool IsHidden() override { return (Header().attributes & FILE_ATTRIBUTE_HIDDEN) != 0; }
  uint64_t InodeId() override { return Entry().fileId; }

  // Finding out would cost a round trip for each entry of a share.
  Subfolders SubfolderHint() override {
    return folder_.starts_with(kLongUncPrefix) ? Subfolders::Present : Subfolders::Unknown;
  }

  uint32_t HardLinkCount() override {
    return ReadOnce(details_.hardLinkCount, ReadHardLinkCount) ? *details_.hardLinkCount : 1;
  }

  std::u16string_view OwnerSid() override {
    return ReadOnce(details_.owner, ReadOwnerSid) ? *details_.owner : std::u16string_view();
  }

  std::u16string_view SymbolicLinkTarget() override {
    const bool known = HasLinkTarget(Header().attributes, Header().reparseTag) &&
                       ReadOnce(details_.linkTarget, ReadLinkTarget);
    return known ? *details_.linkTarget : std::u16string_view();
  }

  void IOCTL(ControlRequest& request) override {
    auto* security = request.As<GetRawSecurityRequest>();
    if (security == nullptr) {
      file_object::IOCTL(request);
    } else if (ReadOnce(details_.security, SecurityDescriptorList::ReadFromFile)) {
      Guard([&] { security->security = details_.security->Serialize(); });
    }
  }

 private:
  struct Details {
    std::optional<uint32_t> hardLinkCount;
    std::optional<std::u16string> owner;
    std::optional<std::u16string> linkTarget;
    std::optional<SecurityDescriptorList> security;
  };

  // All zero and empty once there is an error.
  const DirectoryEntry& Entry() const {
    static const DirectoryEntry kNone;
    return HasError() ? kNone : entry_;
  }
  const DirectoryEntryHeader& Header() const { return Entry().header; }

  // False if the iterator holds an error afterwards.
  template <typename Value>
  bool ReadOnce(std::optional<Value>& cache, Value (*read)(const std::u16string& path)) {
    return Guard([&] {
      if (!cache) {
        ScopeExit close([&] { handle_.Reset(); });
        const TokenSubstitutionExecutor identity(folder_);
        cache = read(folder_ + entry_.name);
        close.Dismiss();
      }
      return true;
    });
  }

  void Advance() {
    ScopeExit close([&] { handle_.Reset(); });
    details_ = {};
    do {
      if (unread_.empty()) {
        FetchFileInformationData();
      }
      entry_ = TakeDirectoryEntry(unread_, layout_);
    } while (entry_.name == u"." || entry_.name == u"..");
    close.Dismiss();
  }

  void FetchFileInformationData() {
    if (!handle_) {
      throw MakeError(FileError::EndOfFile);
    }
    NTSTATUS status = Query(/*restart=*/false);
    if (std::exchange(firstQuery_, false) && RefusesLayout(status)) {
      layout_ = DirectoryInformation::Names;
      status = Query(/*restart=*/true);
    }
    if (status == kStatusNoSuchFile && !mask_.empty()) {
      throw MakeError(FileError::NotFound);
    }
    if (status == kStatusNoSuchFile || status == kStatusNoMoreFiles) {
      throw MakeError(FileError::EndOfFile);
    }
    if (status != 0) {
      throw MakeNtApiError("NtQueryDirectoryFile", folder_, FileError::Read, status);
    }
    if (!mask_.empty()) {
      handle_.Reset();
    }
  }

  NTSTATUS Query(bool restart) {
    UNICODE_STRING filter = MakeCountedString(mask_);
    IO_STATUS_BLOCK statusBlock{};
    const NTSTATUS status = ResolveNtFunctions().queryDirectoryFile(
        handle_.Get(), nullptr, nullptr, nullptr, &statusBlock, batch_.data(), batch_.size(),
        static_cast<ULONG>(layout_), FALSE, mask_.empty() ? nullptr : &filter, restart);
    unread_ = ConstByteSpan(batch_).first(std::min<size_t>(statusBlock.Information, batch_.size()));
    return status;
  }

  const std::u16string folder_;
  std::u16string mask_;
  UniqueNtHandle handle_;  // Closed as soon as no more is to come.
  DirectoryInformation layout_ = DirectoryInformation::NamesAndIds;
  bool firstQuery_ = true;
  alignas(uint64_t) std::array<uint8_t, kBatchSize> batch_{};
  ConstByteSpan unread_;
  DirectoryEntry entry_;
  Details details_;
};

std::unique_ptr<i_dir::iterator> winnt_dir::FindDrive(std::u16string_view name) {
  auto drive = std::make_unique<letter_iterator>();
  drive->Find(name);
  drive->ThrowIfError();
  return drive;
}

std::unique_ptr<i_dir::iterator> winnt_dir::FindEntry(std::u16string_view name) const {
  if (Path().empty()) {
    return FindDrive(name);
  }
  const std::u16string path = MakeLongPath(name, FileError::Open);
  const std::u16string_view leaf = GetLastComponent(path);
  if (IsSharePath(path)) {
    return std::make_unique<share_iterator>(leaf);
  }
  auto entry = std::make_unique<iterator>(path.substr(0, path.size() - leaf.size()), leaf);
  entry->ThrowIfError();
  return entry;
}

std::unique_ptr<i_dir::iterator> winnt_dir::GetIterator(const file_identifier* entry) {
  const auto name = NameOf(entry);
  return name ? Attempt([&] { return FindEntry(*name); }) : nullptr;
}

std::unique_ptr<i_dir::iterator> winnt_dir::GetIterator(std::u16string_view name) {
  return Attempt([&] {
    if (!IsValidFileName(name, /*driveOnly=*/Path().empty())) {
      throw MakeError(FileError::Open);
    }
    return FindEntry(name);
  });
}

std::unique_ptr<i_dir::iterator> winnt_dir::GetIterator() {
  return Attempt([&] {
    std::unique_ptr<i_dir::iterator> entries;
    if (Path().empty()) {
      entries = std::make_unique<letter_iterator>();
      entries->Next();
    } else {
      entries = std::make_unique<iterator>(MakeOwnLongPath(FileError::Open), u"");
    }
    if (!entries->GetError().Is(FileError::EndOfFile)) {
      entries->ThrowIfError();
    }
    return entries;
  });
}

std::unique_ptr<i_dir::iterator> winnt_dir::GetSelfIterator() {
  return Attempt([&]() -> std::unique_ptr<i_dir::iterator> {
    if (Path().empty()) {
      return std::make_unique<root_iterator>();
    }
    if (Path().size() == kDriveRootLength) {
      return FindDrive(Path());
    }
    const auto volume = GetVolumeRootName(Path());
    if (!volume) {
      return FindEntry(u".");
    }
    const UINT type = GetDriveTypeW(AsWide(Path()));
    if (type == DRIVE_NO_ROOT_DIR) {
      throw MakeError(FileError::NotFound);
    }
    return std::make_unique<volume_self_iterator>(*volume, DriveKindFromDriveType(type));
  });
}

LocatedEntry winnt_dir::ResolveSymLinks(const file_identifier* entry, uint32_t flags) {
  return Attempt([&]() -> LocatedEntry {
    std::u16string target = entry != nullptr ? LinkTargetOf(GetIterator(entry)) : u"";
    if (!target.empty()) {
      std::u16string_view leaf = target;
      auto folder = OpenDirByPath(leaf);
      ThrowIfError();
      return {std::move(folder), std::make_unique<the_identifier>(leaf)};
    }
    target = LinkTargetOf(GetSelfIterator());
    if (target.empty()) {
      return i_dir::ResolveSymLinks(entry, flags);
    }
    // A relative target starts from the folder that holds the link.
    const bool relative = !IsSeparator(target[0]) && !StartsWithDrive(target);
    auto folder = OpenDir(relative ? u"..\\" + target : target);
    ThrowIfError();
    return {std::move(folder), entry != nullptr ? entry->Clone() : nullptr};
  });
}
