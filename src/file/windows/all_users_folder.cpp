#include "file/windows/all_users_folder.h"

#include <array>

#include "common/byte_view.h"
#include "common/endian.h"
#include "file/windows/api_error.h"
#include "file/windows/handle.h"

namespace {

constexpr WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kStringTableType = 6;
constexpr WORD kVersionType = 16;
constexpr WORD kFirstResource = 1;
constexpr size_t kDataFolderStringIndex = 3;
constexpr size_t kMaxProfilesLength = 249;

BOOL CALLBACK TakeFirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR result) {
  *reinterpret_cast<WORD*>(result) = language;
  return FALSE;
}

WORD GetShellLanguage() {
  static const WORD language = [] {
    WORD found = GetSystemDefaultLangID();
    EnumResourceLanguagesW(GetModuleHandleW(L"shell32"), MAKEINTRESOURCEW(kVersionType),
                           MAKEINTRESOURCEW(kFirstResource), TakeFirstLanguage,
                           reinterpret_cast<LONG_PTR>(&found));
    return found;
  }();
  return language;
}

// With its final separator.
std::u16string GetProfilesFolder() {
  std::array<wchar_t, MAX_PATH> buffer{};
  const DWORD length = ExpandEnvironmentStringsW(L"%USERPROFILE%", buffer.data(), buffer.size());
  if (length == 0) {
    throw MakeErrorWithLastError(FileError::Open);
  }
  const std::u16string_view profile = length <= buffer.size() ? AsUtf16(buffer.data()) : u"";
  const size_t lastLetter = profile.find_last_not_of(u"\\/");
  const size_t separator = profile.substr(0, lastLetter + 1).find_last_of(u"\\/");
  if (separator >= kMaxProfilesLength) {
    throw MakeError(FileError::Open);
  }
  return std::u16string(profile.substr(0, separator + 1));
}

std::u16string GetDataFolderName() {
  const HMODULE module = GetModuleHandleW(L"shfolder");
  const auto find = [&](WORD language) {
    return FindResourceExW(module, MAKEINTRESOURCEW(kStringTableType),
                           MAKEINTRESOURCEW(kFirstResource), language);
  };
  HRSRC resource = module != nullptr ? find(GetShellLanguage()) : nullptr;
  if (module != nullptr && resource == nullptr) {
    resource = find(kEnglish);
  }
  const void* data = resource != nullptr ? LockResource(LoadResource(module, resource)) : nullptr;
  if (data == nullptr) {
    throw MakeErrorWithLastError(FileError::Open);
  }

  // Each string of a block is its le16 length and its units.
  const ByteView block({static_cast<const uint8_t*>(data), SizeofResource(module, resource)},
                       ThrowFileError<FileError::Open>);
  size_t offset = 0;
  for (size_t i = 0; i < kDataFolderStringIndex; ++i) {
    offset += (1 + block.Read<le16>(offset)) * sizeof(le16);
  }
  return block.ReadUtf16(offset + sizeof(le16), block.Read<le16>(offset));
}

}  // namespace

std::u16string GuessAllUsersDataPath() {
  std::u16string path = GetProfilesFolder() + u"All Users\\";
  path += GetDataFolderName();
  if (path.size() >= MAX_PATH) {
    throw MakeError(FileError::Open);
  }
  return path;
}
