#pragma once

#include <windows.h>

#include <string>

#include "common/bytes.h"

// Reads values below a key of the registry.
class RegistryKey {
 public:
  enum class View : REGSAM { Default = 0, Bits64 = KEY_WOW64_64KEY, Bits32 = KEY_WOW64_32KEY };

  explicit RegistryKey(HKEY root, View view = View::Default, std::u16string path = {})
      : root_(root), view_(view), path_(std::move(path)) {}

  std::u16string MakePath(const std::u16string& subkey) const;
  bool Exists(const std::u16string& subkey, DWORD options, bool readOnly,
              LSTATUS* status = nullptr) const;
  // Environment variables in a REG_EXPAND_SZ value are expanded.
  std::u16string QueryString(const std::u16string& subkey, const std::u16string& name,
                             const std::u16string& fallback) const;
  // Fills `buffer` and sets `size` to the value's; an empty buffer asks for the size only.
  bool QueryValue(const std::u16string& subkey, const std::u16string& name, ByteSpan buffer,
                  DWORD& size, DWORD& type) const;

 private:
  // Runs `use` on the opened key; answers its status, or that of the opening.
  template <class Use>
  LSTATUS WithKey(const std::u16string& subkey, DWORD options, REGSAM access, Use use) const;

  HKEY root_;
  View view_;
  std::u16string path_;
};
