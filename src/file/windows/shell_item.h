// Items of the Shell's namespace, and what a folder can tell about them.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "file/dir.h"
#include "file/windows/shell_call.h"

// The class names under which the Shell parses its virtual folders.
namespace ShellClass {
inline constexpr std::u16string_view kComputer = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
inline constexpr std::u16string_view kNetwork = u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}";
inline constexpr std::u16string_view kOldNetwork = u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}";
inline constexpr std::u16string_view kDocuments = u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}";
}  // namespace ShellClass

// An item id list: items that each begin with their le16 size, ended by a size of 0. The empty list
// stands for the folder it is relative to; as an absolute list, for the desktop.
class IdList {
 public:
  IdList() : IdList(ConstByteSpan()) {}

  // A copy. Null gives the empty list.
  explicit IdList(LPCITEMIDLIST list);

  // A copy of a list that the Shell has allocated, which is freed.
  static IdList Adopt(LPITEMIDLIST list);

  // Throws FileError::Open for a null identifier, and for one that holds no list.
  static IdList FromIdentifier(const file_identifier* identifier);
  static IdList FromBytes(ConstByteSpan list);
  std::unique_ptr<file_identifier> ToIdentifier() const;
  const Bytes& ToBytes() const { return bytes_; }

  LPCITEMIDLIST Get() const { return reinterpret_cast<LPCITEMIDLIST>(bytes_.data()); }
  bool Empty() const { return Items().empty(); }
  size_t Count() const;

  IdList First(size_t count) const;
  IdList Parent() const { return Empty() ? *this : First(Count() - 1); }
  IdList Last() const;
  IdList operator+(const IdList& child) const;

  // As the Shell sees it: equal lists need not have equal bytes.
  bool operator==(const IdList& other) const { return ILIsEqual(Get(), other.Get()); }

 private:
  explicit IdList(ConstByteSpan items);

  ConstByteSpan Items() const;  // Without the terminator.

  Bytes bytes_;
};

// Functions that give nothing or an empty answer when the Shell refuses.
std::u16string GetDisplayName(IShellFolder& folder, const IdList& item, DWORD flags);
std::optional<WIN32_FIND_DATAW> GetFindData(IShellFolder2& folder, const IdList& item);

// `attributes` holds those asked for, and afterwards those that the item has; 0 after a failure.
HRESULT GetItemAttributes(IShellFolder& folder, const IdList& item, SFGAOF& attributes);

// The kind of a folder item with this parsing name.
EntryKind FolderKindFromParsingName(const std::u16string& name);

// Functions that throw Common::Error.
IdList ParseDisplayName(IShellFolder& folder, std::u16string name);
ShellPtr<IShellFolder> BindToFolder(const ShellPtr<IShellFolder>& folder, const IdList& item);

// The path that a folder which is itself a link stands for; empty for any other folder.
std::u16string GetFolderLinkPath(const ShellPtr<IShellFolder>& folder);

// The absolute list of the target if `item` is a Shell link. With `resolve`, the link first looks
// for a target that has moved.
std::optional<IdList> GetLinkTarget(IShellFolder& folder, const IdList& item, bool resolve);
