#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace hfsplus {

// A file, folder or attribute name in the form the volume stores it: up to 255 big-endian UTF-16
// units of any value, U+0000 included.
class HFSPlusString {
 public:
  static constexpr size_t kMaxLength = 255;

  // The volume stores a catalog name decomposed (see Decompose), with '/' for its ':'. Other
  // writers may have left names composed: AsGiven finds those, with the ':' exchanged alone.
  // Attribute names and the volume label are raw: they pass unchanged.
  enum class Form { Catalog, AsGiven, Raw };

  HFSPlusString() = default;

  // Throws FileError::NotSupported when the text, in its stored form, is too long.
  static HFSPlusString ConvertFrom(std::u16string_view text, Form form = Form::Catalog);

  // Takes `length` units from the start of `stored`. Throws FileError::Corrupted when they are
  // too many for a name or for `stored`.
  static HFSPlusString FromStored(ConstByteSpan stored, size_t length);

  std::u16string ConvertTo(Form form = Form::Catalog) const;

  uint16_t Length() const { return static_cast<uint16_t>(units_.size() / 2); }
  ConstByteSpan Units() const { return units_; }

  bool operator==(const HFSPlusString&) const = default;

 private:
  Bytes units_;
};

// The name of a hard link's indirect node file within the private data directory.
HFSPlusString MakeIndirectNodeName(uint32_t number);

// The name of the folder in the root that holds the indirect node files.
HFSPlusString MakePrivateDirectoryName();

bool IsDotOrDotDot(std::u16string_view name);
bool IsJournalFileName(std::u16string_view name, uint32_t parentId);

// Whether listings leave the entry out.
bool IsHiddenName(std::u16string_view name, uint32_t parentId);

}  // namespace hfsplus
