// Derives the names of an archive's volume files from the archive's name.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "file/dir.h"

namespace backupmedia {

class ArchiveNameGenerator {
 public:
  // Indexes that are no volume number, with what they make of "arch.ext".
  static constexpr uint32_t kPlainName = 0;                     // "arch.ext"
  static constexpr uint32_t kFirstTemporaryName = 0xFFFFFFFF;   // "arch$1.ext"
  static constexpr uint32_t kSecondTemporaryName = 0xFFFFFFFE;  // "arch$2.ext"
  static constexpr uint32_t kBaseName = 0xFFFFFFFD;             // "arch"

  explicit ArchiveNameGenerator(std::u16string_view name) { SetName(name); }

  // The extension begins at the last dot of the name's last component.
  void SetName(std::u16string_view name);

  // The name with the index in front of its extension: "arch12.ext".
  std::u16string GetName(uint32_t index) const;

  // Takes the name for that of volume `index` and removes the number from the base. Returns false
  // and changes nothing unless the base ends in that number and more precedes it than a separator
  // of `dir`.
  bool StripSuffix(uint32_t index, i_dir* dir);

 private:
  std::u16string base_;
  std::u16string extension_;
};

}  // namespace backupmedia
