// The two tables that a volume carries about itself. Both are read once, when it is mounted.
#pragma once

#include <map>
#include <span>
#include <string>

#include "common/bytes.h"
#include "file/filesys/ntfs/attribute.h"
#include "formats/ntfs/attribute_values.h"

namespace ntfs {

// $AttrDef: the size limits and rules of each attribute type.
class AttrDefTable {
 public:
  explicit AttrDefTable(const Attribute& data);

  // FileError::NotSupported for a type that the volume does not define.
  const AttributeDefinition& Lookup(AttributeType type) const;
  bool MayBeNonResident(AttributeType type) const;

 private:
  std::map<AttributeType, AttributeDefinition> definitions_;
};

// $UpCase: the upper-case form of each UTF-16 unit.
class UpcaseTable {
 public:
  // FileError::Corrupted unless the table is a consistent mapping that agrees with ASCII.
  explicit UpcaseTable(const Attribute& data);

  std::span<const char16_t> Entries() const { return entries_; }

 private:
  std::u16string entries_;
};

}  // namespace ntfs
