#include "winex/registry_key.h"

#include "common/scope_exit.h"
#include "common/wide_windows.h"

namespace {

std::u16string ExpandVariables(const std::u16string& text) {
  const DWORD size = ExpandEnvironmentStringsW(AsWide(text), nullptr, 0);
  std::u16string expanded(size, u'\0');
  if (size == 0 || ExpandEnvironmentStringsW(AsWide(text), AsWide(expanded.data()), size) != size) {
    return text;
  }
  expanded.pop_back();
  return expanded;
}

}  // namespace

std::u16string RegistryKey::MakePath(const std::u16string& subkey) const {
  return path_ + (path_.empty() || subkey.empty() ? u"" : u"\\") + subkey;
}

template <class Use>
LSTATUS RegistryKey::WithKey(const std::u16string& subkey, DWORD options, REGSAM access,
                             Use use) const {
  HKEY key = nullptr;
  if (const LSTATUS status = RegOpenKeyExW(root_, AsWide(MakePath(subkey)), options,
                                           access | static_cast<REGSAM>(view_), &key)) {
    return status;
  }
  const ScopeExit close([key] { RegCloseKey(key); });
  return use(key);
}

bool RegistryKey::Exists(const std::u16string& subkey, DWORD options, bool readOnly,
                         LSTATUS* status) const {
  const LSTATUS opened = WithKey(subkey, options, readOnly ? KEY_READ : KEY_ALL_ACCESS,
                                 [](HKEY) { return ERROR_SUCCESS; });
  if (status != nullptr) {
    *status = opened;
  }
  return opened == ERROR_SUCCESS;
}

bool RegistryKey::QueryValue(const std::u16string& subkey, const std::u16string& name,
                             ByteSpan buffer, DWORD& size, DWORD& type) const {
  size = static_cast<DWORD>(buffer.size());
  return WithKey(subkey, 0, KEY_READ, [&](HKEY key) {
           return RegQueryValueExW(key, AsWide(name), nullptr, &type, buffer.data(), &size);
         }) == ERROR_SUCCESS;
}

std::u16string RegistryKey::QueryString(const std::u16string& subkey, const std::u16string& name,
                                        const std::u16string& fallback) const {
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (!QueryValue(subkey, name, {}, size, type)) {
    return fallback;
  }
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (text.empty() || !QueryValue(subkey, name, WritableElementBytes(text), size, type)) {
    return fallback;
  }
  if (text.ends_with(u'\0')) {
    text.pop_back();
  }
  return type == REG_EXPAND_SZ ? ExpandVariables(text) : text;
}
