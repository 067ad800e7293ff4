#include "file/windows/shell_item.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>

#include "common/byte_view.h"
#include "common/text.h"
#include "file/nt/long_path.h"
#include "file/windows/api_error.h"
#include "file/windows/drive_iterator.h"
#include "file/windows/file_time.h"
#include "file/windows/net_connections.h"
#include "file/windows/thread_settings.h"

namespace {

constexpr SHCOLUMNID kFindDataColumn{
    {0x28636AA6, 0x953D, 0x11D2, {0xB5, 0xD6, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0xD0}}, 0};
constexpr SHCOLUMNID kSizeColumn{
    {0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}}, 12};

// The size of the first `count` items. Throws if `list` ends before them or before its terminator.
size_t MeasureItems(ConstByteSpan list, size_t count, size_t* found = nullptr) {
  const ByteView view(list, ThrowFileError<FileError::Open>);
  size_t offset = 0;
  size_t items = 0;
  for (; items < count && view.Read<le16>(offset) != 0; ++items) {
    offset += view.Read<le16>(offset);
  }
  if (found != nullptr) {
    *found = items;
  }
  return offset;
}

// A column's value, converted to `type`.
class Detail {
 public:
  Detail(IShellFolder2& folder, const IdList& item, const SHCOLUMNID& column, VARTYPE type) {
    VariantInit(&value_);
    valid_ =
        SUCCEEDED(ShellGuard([&] { return folder.GetDetailsEx(item.Get(), &column, &value_); })) &&
        (value_.vt == type || SUCCEEDED(VariantChangeType(&value_, &value_, 0, type)));
  }
  Detail(const Detail&) = delete;
  Detail& operator=(const Detail&) = delete;
  ~Detail() { VariantClear(&value_); }

  const VARIANT* Get() const { return valid_ ? &value_ : nullptr; }

 private:
  VARIANT value_;
  bool valid_;
};

std::optional<uint64_t> ParseDecimal(const wchar_t* text) {
  if (text == nullptr || *text < L'0' || *text > L'9') {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  const uint64_t value = std::wcstoull(text, &end, 10);
  return *end == L'\0' ? std::optional(value) : std::nullopt;
}

EntryKind GetDriveRootKind(const std::u16string& root) {
  const char narrowRoot[] = {static_cast<char>(root[0]), ':', '\\', '\0'};
  const UINT type = GetDriveTypeA(narrowRoot);
  if (type == DRIVE_NO_ROOT_DIR) {
    std::u16string share;
    const bool remembered = GetConnectionName(root.substr(0, 2), share) == ERROR_CONNECTION_UNAVAIL;
    return remembered ? EntryKind::RemoteDrive : EntryKind::UnknownDrive;
  }
  const char drive[] = {narrowRoot[0], ':', '\0'};
  std::array<char, MAX_PATH> device{};
  if (type == DRIVE_REMOVABLE && QueryDosDeviceA(drive, device.data(), device.size()) != 0 &&
      std::string_view(device.data()).starts_with(R"(\Device\Floppy)")) {
    return EntryKind::FloppyDrive;
  }
  return DriveKindFromDriveType(type);
}

std::u16string ToUtf16(const wchar_t* text) {
  return AsUtf16(text);
}
std::u16string ToUtf16(const char* text) {
  return AnsiToUtf16(text);
}

// The wide and the narrow interface of a Shell link.
template <typename Interface, typename Char, const IID& id>
struct ShellLink {
  static std::u16string GetPath(const ShellPtr<Interface>& link) {
    std::array<Char, MAX_PATH> path{};
    const bool found = link && ShellGuard([&] {
                                 return link->GetPath(path.data(), path.size(), nullptr, 0);
                               }) == S_OK;
    return found ? ToUtf16(path.data()) : std::u16string();
  }

  static std::u16string GetFolderPath(const ShellPtr<IShellFolder>& folder) {
    return GetPath(folder.Query<Interface>(id));
  }

  // From the item's folder, or else from the item's file.
  static ShellPtr<Interface> Open(IShellFolder& folder, const IdList& item) {
    ShellPtr<Interface> link;
    LPCITEMIDLIST list = item.Get();
    const HWND owner = GetThreadOwnerWindow();
    ShellGuard([&] { return folder.GetUIObjectOf(owner, 1, &list, id, nullptr, link.PutVoid()); });
    if (link || FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, id,
                                        link.PutVoid()))) {
      return link;
    }
    const auto file = link.template Query<IPersistFile>(IID_IPersistFile);
    const std::u16string path = GetDisplayName(folder, item, SHGDN_FORPARSING);
    if (!file || FAILED(ShellGuard([&] { return file->Load(AsWide(path), STGM_READ); }))) {
      return {};
    }
    return link;
  }

  static std::optional<IdList> GetTarget(const ShellPtr<Interface>& link, bool resolve) {
    std::optional<IdList> target;
    if (resolve) {
      ShellGuard([&] { return link->Resolve(GetThreadOwnerWindow(), 0); });
      if (const std::u16string path = GetPath(link); !path.empty()) {
        (void)CaptureError([&] { target = ParseDisplayName(*GetDesktopFolder().Get(), path); });
      }
    }
    LPITEMIDLIST list = nullptr;
    if (!target && SUCCEEDED(ShellGuard([&] { return link->GetIDList(&list); })) && list) {
      target = IdList::Adopt(list);
    }
    return target;
  }
};
using WideLink = ShellLink<IShellLinkW, wchar_t, IID_IShellLinkW>;
using NarrowLink = ShellLink<IShellLinkA, char, IID_IShellLinkA>;

}  // namespace

IdList::IdList(ConstByteSpan items) : bytes_(items.size() + sizeof(le16)) {
  std::ranges::copy(items, bytes_.begin());
}

IdList::IdList(LPCITEMIDLIST list)
    : IdList(ConstByteSpan(reinterpret_cast<const uint8_t*>(list),
                           list != nullptr ? ILGetSize(list) - sizeof(le16) : 0)) {}

IdList IdList::Adopt(LPITEMIDLIST list) {
  const HandleOwner<FreeShellMemory> owner(list);
  return IdList(list);
}

IdList IdList::FromIdentifier(const file_identifier* identifier) {
  if (identifier == nullptr) {
    throw MakeError(FileError::Open);
  }
  return FromBytes(identifier->Extra());
}

IdList IdList::FromBytes(ConstByteSpan list) {
  return IdList(list.first(MeasureItems(list, SIZE_MAX)));
}

std::unique_ptr<file_identifier> IdList::ToIdentifier() const {
  return std::make_unique<the_identifier>(u"", bytes_);
}

size_t IdList::Count() const {
  size_t count = 0;
  MeasureItems(bytes_, SIZE_MAX, &count);
  return count;
}

IdList IdList::First(size_t count) const {
  return IdList(Items().first(MeasureItems(bytes_, count)));
}

IdList IdList::Last() const {
  return IdList(Items().subspan(Parent().Items().size()));
}

IdList IdList::operator+(const IdList& child) const {
  IdList joined = *this;
  joined.bytes_.resize(Items().size());
  joined.bytes_.insert(joined.bytes_.end(), child.bytes_.begin(), child.bytes_.end());
  return joined;
}

ConstByteSpan IdList::Items() const {
  return ConstByteSpan(bytes_).first(bytes_.size() - sizeof(le16));
}

std::u16string GetDisplayName(IShellFolder& folder, const IdList& item, DWORD flags) {
  STRRET name{};
  if (FAILED(ShellGuard([&] { return folder.GetDisplayNameOf(item.Get(), flags, &name); }))) {
    return {};
  }
  if (name.uType == STRRET_WSTR) {
    const HandleOwner<FreeShellMemory> owner(name.pOleStr);
    return owner ? AsUtf16(name.pOleStr) : u"";
  }
  return AnsiToUtf16(name.uType == STRRET_CSTR
                         ? name.cStr
                         : reinterpret_cast<const char*>(item.Get()) + name.uOffset);
}

std::optional<WIN32_FIND_DATAW> GetFindData(IShellFolder2& folder, const IdList& item) {
  WIN32_FIND_DATAW data{};
  const Detail record(folder, item, kFindDataColumn, VT_ARRAY | VT_UI1);
  const SAFEARRAY* array = record.Get() != nullptr ? record.Get()->parray : nullptr;
  if (array == nullptr || array->cDims != 1 || array->rgsabound[0].cElements < sizeof(data)) {
    return std::nullopt;
  }
  std::memcpy(&data, array->pvData, sizeof(data));

  // Some folders keep only the low half of the size in the find data.
  const Detail text(folder, item, kSizeColumn, VT_BSTR);
  if (const auto size = ParseDecimal(text.Get() != nullptr ? text.Get()->bstrVal : nullptr)) {
    data.nFileSizeHigh = HighHalf(*size);
    data.nFileSizeLow = LowHalf(*size);
  }
  return data;
}

HRESULT GetItemAttributes(IShellFolder& folder, const IdList& item, SFGAOF& attributes) {
  LPCITEMIDLIST list = item.Get();
  const HRESULT result = ShellGuard([&] { return folder.GetAttributesOf(1, &list, &attributes); });
  if (FAILED(result)) {
    attributes = 0;
  }
  return result;
}

EntryKind FolderKindFromParsingName(const std::u16string& name) {
  if (StartsWithDrive(name) && name.substr(2) == u"\\") {
    return GetDriveRootKind(name);
  }
  if (name.starts_with(kNetworkPrefix)) {
    const auto separators = std::ranges::count(name, u'\\') - std::ssize(kNetworkPrefix);
    return separators == 0   ? EntryKind::NetworkServer
           : separators == 1 ? EntryKind::NetworkShare
                             : EntryKind::Directory;
  }
  std::u16string upper = name;
  ToUpper(upper);
  if (upper == ShellClass::kComputer) {
    return EntryKind::Computer;
  }
  if (upper == ShellClass::kNetwork || upper == ShellClass::kOldNetwork) {
    return EntryKind::Network;
  }
  return upper == ShellClass::kDocuments ? EntryKind::Documents : EntryKind::Directory;
}

IdList ParseDisplayName(IShellFolder& folder, std::u16string name) {
  LPITEMIDLIST list = nullptr;
  ULONG eaten = 0;
  const HRESULT result = ShellGuard([&] {
    return folder.ParseDisplayName(GetThreadOwnerWindow(), nullptr, AsWide(name.data()), &eaten,
                                   &list, nullptr);
  });
  if (FAILED(result)) {
    throw MakeShellError(result, FileError::Open, "ParseDisplayName", name);
  }
  return IdList::Adopt(list);
}

ShellPtr<IShellFolder> BindToFolder(const ShellPtr<IShellFolder>& folder, const IdList& item) {
  // The Shell refuses to bind the empty list.
  if (item.Empty()) {
    return folder;
  }
  ShellPtr<IShellFolder> child;
  const HRESULT result = ShellGuardWithRetry(
      [&] { return folder->BindToObject(item.Get(), nullptr, IID_IShellFolder, child.PutVoid()); },
      E_NOINTERFACE);
  if (FAILED(result) || !child) {
    throw MakeShellError(result, FileError::Open);
  }
  return child;
}

std::u16string GetFolderLinkPath(const ShellPtr<IShellFolder>& folder) {
  const std::u16string path = WideLink::GetFolderPath(folder);
  return !path.empty() ? path : NarrowLink::GetFolderPath(folder);
}

std::optional<IdList> GetLinkTarget(IShellFolder& folder, const IdList& item, bool resolve) {
  SFGAOF attributes = SFGAO_LINK;
  GetItemAttributes(folder, item, attributes);
  if ((attributes & SFGAO_LINK) == 0) {
    return std::nullopt;
  }
  if (const auto link = WideLink::Open(folder, item)) {
    return WideLink::GetTarget(link, resolve);
  }
  const auto link = NarrowLink::Open(folder, item);
  return link ? NarrowLink::GetTarget(link, resolve) : std::nullopt;
}
