#include "file/filesys/ntfs/tables.h"

#include <algorithm>

#include "common/byte_view.h"

namespace ntfs {
namespace {

constexpr uint64_t kMaxAttrDefSize = kMiB;
constexpr uint64_t kMaxUpcaseSize = 0x10000 * sizeof(char16_t) + 1;
constexpr uint64_t kMinBitmapSize = 8;

bool IsConsistentEntry(std::u16string_view table, size_t unit) {
  const char16_t upper = table[unit];
  if (unit < 0x80)
    return upper == (unit >= u'a' && unit <= u'z' ? unit - u'a' + u'A' : unit);
  return upper != 0 && upper < table.size() && table[upper] == upper;
}

}  // namespace

AttrDefTable::AttrDefTable(const Attribute& data) {
  const Bytes table = data.ReadAll(kMaxAttrDefSize);
  for (size_t offset = 0; offset < table.size(); offset += sizeof(AttributeDefinition)) {
    auto definition = ByteView(table).Read<AttributeDefinition>(offset);
    if (definition.type == AttributeType::Bitmap && definition.minimumSize == 0) {
      definition.minimumSize = kMinBitmapSize;
      definition.maximumSize = std::max<uint64_t>(definition.maximumSize, kMinBitmapSize);
    }
    definitions_.emplace(definition.type, definition);
    if (definition.type == AttributeType::End)
      break;
  }
}

const AttributeDefinition& AttrDefTable::Lookup(AttributeType type) const {
  const auto found = definitions_.find(type);
  if (found == definitions_.end())
    throw MakeError(FileError::NotSupported);
  return found->second;
}

bool AttrDefTable::MayBeNonResident(AttributeType type) const {
  const auto found = definitions_.find(type);
  return found != definitions_.end() && (found->second.flags & kDefinitionMustBeResident) == 0;
}

UpcaseTable::UpcaseTable(const Attribute& data) {
  const Bytes table = data.ReadAll(kMaxUpcaseSize);
  entries_ = ByteView(table).ReadUtf16(0, static_cast<uint32_t>(table.size() / sizeof(char16_t)));
  if (entries_.empty())
    ThrowCorrupted();
  for (size_t unit = 0; unit < entries_.size(); ++unit) {
    if (!IsConsistentEntry(entries_, unit))
      ThrowCorrupted();
  }
}

}  // namespace ntfs
