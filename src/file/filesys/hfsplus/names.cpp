/*
 * Converts names between UTF-16 text and their stored big-endian bytes, and recognizes the names
 * that the volume reserves for itself. Both conversions into HFSPlusString enforce the 255-unit
 * limit and store two bytes for each unit, which Length and ConvertTo rely on.
 */
#include "file/filesys/hfsplus/names.h"

#include "common/file_error.h"
#include "file/filesys/hfsplus/decomposition.h"
#include "file/filesys/hfsplus/layout.h"

namespace hfsplus {
namespace {

using namespace std::string_view_literals;

// The sv suffix keeps the four leading U+0000 units; without it the view would end at the first
// and be empty.
constexpr std::u16string_view kPrivateDirectoryName = u"\0\0\0\0HFS+ Private Data"sv;

// Where the system that writes hard links to folders keeps the folders they stand for.
constexpr std::u16string_view kDirectoryLinksFolderName = u".HFS+ Private Directory Data\r"sv;

}  // namespace

HFSPlusString HFSPlusString::ConvertFrom(std::u16string_view given, Form form) {
  const std::u16string decomposed = form == Form::Catalog ? Decompose(given) : std::u16string();
  const std::u16string_view text = form == Form::Catalog ? decomposed : given;
  // Tested after decomposition, which can lengthen a name: 128 precomposed "é" become 256 units
  // and are refused.
  if (text.size() > kMaxLength) {
    throw MakeError(FileError::NotSupported);
  }
  HFSPlusString name;
  name.units_.reserve(2 * text.size());
  for (const char16_t character : text) {
    const char16_t unit = form != Form::Raw && character == u':' ? u'/' : character;
    name.units_.push_back(static_cast<uint8_t>(unit >> 8));
    name.units_.push_back(static_cast<uint8_t>(unit));
  }
  return name;
}

HFSPlusString HFSPlusString::FromStored(ConstByteSpan stored, size_t length) {
  // Bounding the length first also keeps the doubling from overflowing.
  if (length > kMaxLength || 2 * length > stored.size()) {
    throw MakeError(FileError::Corrupted);
  }
  const ConstByteSpan units = stored.first(2 * length);
  HFSPlusString name;
  name.units_.assign(units.begin(), units.end());
  return name;
}

// Undoes only the exchange of ':' and '/'. Decomposed text is not recomposed, so Catalog and
// AsGiven give the same result here.
std::u16string HFSPlusString::ConvertTo(Form form) const {
  std::u16string text(Length(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char16_t>(units_[2 * i] << 8 | units_[2 * i + 1]);
    text[i] = form != Form::Raw && unit == u'/' ? u':' : unit;
  }
  return text;
}

HFSPlusString MakeIndirectNodeName(uint32_t number) {
  const std::string text = "iNode" + std::to_string(number);
  return HFSPlusString::ConvertFrom(std::u16string(text.begin(), text.end()));
}

HFSPlusString MakePrivateDirectoryName() {
  return HFSPlusString::ConvertFrom(kPrivateDirectoryName);
}

bool IsDotOrDotDot(std::u16string_view name) {
  return name == u"." || name == u"..";
}

bool IsJournalFileName(std::u16string_view name, uint32_t parentId) {
  return parentId == kRootFolderId && (name == u".journal" || name == u".journal_info_block");
}

bool IsHiddenName(std::u16string_view name, uint32_t parentId) {
  // The private directory's name is hidden under any parent, the others only in the root. The
  // match is exact, case included.
  return name == kPrivateDirectoryName || IsJournalFileName(name, parentId) ||
         (parentId == kRootFolderId && name == kDirectoryLinksFolderName);
}

}  // namespace hfsplus
