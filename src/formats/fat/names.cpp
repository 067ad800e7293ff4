#include "formats/fat/names.h"

#include "common/text.h"

namespace fat {
namespace {

std::u16string DisplayPart(ConstByteSpan field, bool lowerCase) {
  std::u16string text = DecodePaddedName(field);
  if (lowerCase) {
    ToLower(text);
  }
  return text;
}

}  // namespace

ShortName Unescaped(ShortName name) {
  if (name[0] == kEscapedE5) {
    name[0] = kDeletedEntry;
  }
  return name;
}

ShortName Escaped(ShortName name) {
  if (name[0] == kDeletedEntry) {
    name[0] = kEscapedE5;
  }
  return name;
}

std::u16string ShortNameToDisplay(const DirectoryEntry& entry) {
  const ShortName name = Unescaped(entry.name);
  const ConstByteSpan bytes = name;
  const std::u16string base =
      DisplayPart(bytes.first(kBaseLength), (entry.caseFlags & entry.kLowerCaseBase) != 0);
  const std::u16string extension =
      DisplayPart(bytes.last(kExtensionLength), (entry.caseFlags & entry.kLowerCaseExtension) != 0);
  return base.empty() || extension.empty() ? base : base + u'.' + extension;
}

std::u16string DecodePaddedName(ConstByteSpan field) {
  std::u16string text;
  OemToUnicode(text, AsText(field));
  text.erase(text.find_last_not_of(u' ') + 1);
  return text;
}

}  // namespace fat
