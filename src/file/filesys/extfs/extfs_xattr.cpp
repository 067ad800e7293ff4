#include "file/filesys/extfs/extfs_xattr.h"

#include "file/filesys/extfs/extfs_super.h"
#include "file/filesys/posix_backup.h"

namespace extfs {
namespace {

enum class NameIndex : uint8_t { AccessAcl = 2, DefaultAcl, Trusted, Lustre, Security };

enum class AclTag : uint16_t {
  Owner = 1,
  NamedUser = 2,
  OwningGroup = 4,
  NamedGroup = 8,
  Mask = 16,
  Others = 32,
};

constexpr uint32_t kStoredAclVersion = 1;
constexpr uint32_t kNoId = 0xFFFFFFFF;

// As stored, only the entries of named users and groups go on with a le32 id.
struct ShortAclEntry {
  le16 tag;
  le16 permissions;
};

std::string FullName(NameIndex index, std::string_view name) {
  switch (index) {
    case NameIndex::AccessAcl:
      return std::string(kPosixAccessAclName);
    case NameIndex::DefaultAcl:
      return std::string(kPosixDefaultAclName);
    case NameIndex::Trusted:
      return "trusted." + std::string(name);
    case NameIndex::Lustre:
      return "lustre." + std::string(name);
    case NameIndex::Security:
      return "security." + std::string(name);
    default:
      return "user." + std::string(name);
  }
}

bool HasId(AclTag tag) {
  if (tag == AclTag::NamedUser || tag == AclTag::NamedGroup) {
    return true;
  }
  RequireSound(tag == AclTag::Owner || tag == AclTag::OwningGroup || tag == AclTag::Mask ||
               tag == AclTag::Others);
  return false;
}

// A list has up to four short entries, and long ones only beside all four.
uint64_t CountAclEntries(uint64_t storedSize) {
  constexpr uint64_t kShortEntries = 4;
  constexpr uint64_t kShortSize = kShortEntries * sizeof(ShortAclEntry);
  if (storedSize < kShortSize) {
    RequireSound(storedSize % sizeof(ShortAclEntry) == 0);
    return storedSize / sizeof(ShortAclEntry);
  }
  RequireSound(storedSize % sizeof(PosixAclEntry) == 0);
  return kShortEntries + (storedSize - kShortSize) / sizeof(PosixAclEntry);
}

Bytes ConvertAclToXAttr(ByteView stored) {
  RequireSound(stored.Read<le32>() == kStoredAclVersion);
  stored = stored.From(sizeof(le32));
  Bytes converted;
  Append(converted, AsBytes(le32(kPosixAclVersion)));
  for (uint64_t allowed = CountAclEntries(stored.size()); !stored.empty(); --allowed) {
    RequireSound(allowed != 0);
    const auto entry = stored.Read<ShortAclEntry>();
    const bool hasId = HasId(static_cast<AclTag>(entry.tag.Value()));
    const le32 id = hasId ? stored.Read<le32>(sizeof(entry)) : le32(kNoId);
    Append(converted, AsBytes(PosixAclEntry{entry.tag, entry.permissions, id}));
    stored = stored.From(sizeof(entry) + (hasId ? sizeof(id) : 0));
  }
  return converted;
}

// The record for the entry at `offset`, which then moves on; empty at the end of the list. Value
// offsets count from the start of `area`.
Bytes ConvertEntry(ByteView area, uint64_t& offset) {
  if (!area.Contains(offset, sizeof(AttributeEntry))) {
    return {};
  }
  const auto entry = area.Read<AttributeEntry>(offset);
  if (entry.nameLength == 0 && entry.nameIndex == 0 && entry.valueOffset == 0) {
    return {};
  }
  const ByteView whole = area.Sub(offset, AlignUp(sizeof(entry) + entry.nameLength, sizeof(le32)));
  offset += whole.size();

  Bytes value;
  if (entry.valueSize != 0) {
    RequireSound(entry.valueOffset >= offset);
    Append(value, area.Sub(entry.valueOffset, entry.valueSize));
  }
  const auto index = static_cast<NameIndex>(entry.nameIndex);
  if (index == NameIndex::AccessAcl || index == NameIndex::DefaultAcl) {
    value = ConvertAclToXAttr(value);
  }
  const std::string name = FullName(index, AsText(whole.Sub(sizeof(entry), entry.nameLength)));
  Bytes record = EncodeExtendedAttributeName(name, value.size());
  Append(record, value);
  return record;
}

}  // namespace

ByteView XAttrReader::InodeEntries() const {
  const ByteView area(inode_.AttributeArea());
  const bool counts = area.size() >= sizeof(le32) && area.Read<le32>() == kAttributeMagic;
  return counts ? area.From(sizeof(le32)) : ByteView();
}

Bytes XAttrReader::NextRecord() {
  Bytes record = ConvertEntry(InodeEntries(), inodeOffset_);
  if (record.empty() && inode_.AttributeBlock() != 0) {
    const Buffer block = driver_.GetBlockBuffer(inode_.AttributeBlock());
    RequireSound(block.View().Read<AttributeBlockHeader>().IsValid());
    record = ConvertEntry(block.View(), blockOffset_);
  }
  return record;
}

}  // namespace extfs
