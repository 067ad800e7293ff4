/*
 * Checks, orders and builds the stored keys of the catalog, extents and attributes trees. Each
 * KeyFormat pairs a validity check with a comparison that reads the fixed part and the name
 * without testing bounds, so a key has to pass the check before it is compared. The Make functions
 * turn host values into the same byte form, which lets a built key be compared directly with a
 * stored one.
 */
#include "file/filesys/hfsplus/keys.h"

#include <tuple>

#include "common/file_error.h"
#include "file/filesys/hfsplus/case_folding.h"

namespace hfsplus {
namespace {

constexpr size_t kMaxAttributeNameLength = 127;

template <typename Fixed>
Fixed FixedPart(ConstByteSpan key) {
  return ByteView(key).Read<Fixed>(0);
}

template <typename Fixed>
ConstByteSpan NameUnits(ConstByteSpan key) {
  return key.subspan(sizeof(Fixed), 2 * size_t{FixedPart<Fixed>(key).nameLength});
}

// The first size test must stay in front, because the last one reads the fixed part. Bytes left
// over after the name are accepted. A catalog key is 8 to 518 bytes long, and one with a 3-unit
// name needs at least 8 + 6 = 14.
template <typename Fixed, size_t kMaxNameLength>
bool IsValidNamedKey(ConstByteSpan key) {
  return key.size() >= sizeof(Fixed) && key.size() <= sizeof(Fixed) + 2 * kMaxNameLength &&
         sizeof(Fixed) + 2 * size_t{FixedPart<Fixed>(key).nameLength} <= key.size();
}

template <typename Fixed>
Bytes MakeNamedKey(Fixed fixed, const HFSPlusString& name) {
  // The length field leaves out its own two bytes: a catalog key with a 3-unit name stores 8 - 2 +
  // 6 = 12.
  fixed.keyLength = static_cast<uint16_t>(sizeof(Fixed) - sizeof(be16) + name.Units().size());
  return JoinWithName(fixed, name);
}

// Big-endian units order as their bytes do.
std::weak_ordering CompareUnits(ConstByteSpan a, ConstByteSpan b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// A name's units as stored, or in memory.
char16_t TakeUnit(ConstByteSpan& units) {
  // Reads two bytes although callers test only for an empty span, so the span's size must be even;
  // NameUnits ensures that by doubling the unit count.
  const auto unit = static_cast<char16_t>(units[0] << 8 | units[1]);
  units = units.subspan(2);
  return unit;
}

char16_t TakeUnit(std::u16string_view& units) {
  const char16_t unit = units.front();
  units.remove_prefix(1);
  return unit;
}

// Takes units off the name until one counts. Returns 0 at the name's end.
template <typename Units>
char16_t NextFoldedUnit(Units& units) {
  char16_t folded = 0;
  while (folded == 0 && !units.empty()) {
    folded = FoldCase(TakeUnit(units));
  }
  return folded;
}

template <typename Units>
std::weak_ordering CompareCatalogNames(Units a, Units b) {
  for (;;) {
    const char16_t unitA = NextFoldedUnit(a);
    const char16_t unitB = NextFoldedUnit(b);
    // Equal units end the loop only when both are 0, which means both names ran out together. If
    // one ends first, its 0 sorts below the other's unit, so "ab" precedes "abc".
    if (unitA != unitB || unitA == 0) {
      return unitA <=> unitB;
    }
  }
}

template <auto CompareNames>
std::weak_ordering CompareCatalogKeys(ConstByteSpan a, ConstByteSpan b) {
  const uint32_t parentA = FixedPart<CatalogKey>(a).parentId;
  const uint32_t parentB = FixedPart<CatalogKey>(b).parentId;
  // The parent decides first, which keeps the records of one folder's children next to each other.
  if (parentA != parentB) {
    return parentA <=> parentB;
  }
  return CompareNames(NameUnits<CatalogKey>(a), NameUnits<CatalogKey>(b));
}

bool IsValidExtentKey(ConstByteSpan key) {
  return key.size() == sizeof(ExtentKey);
}

std::weak_ordering CompareExtentKeys(ConstByteSpan a, ConstByteSpan b) {
  const auto fields = [](const ExtentKey& key) {
    // The tuple compares host integers from left to right, so a file's data fork (0) sorts before
    // its resource fork (0xFF).
    return std::tuple<uint32_t, ForkType, uint32_t>(key.fileId, key.forkType, key.startBlock);
  };
  return fields(FixedPart<ExtentKey>(a)) <=> fields(FixedPart<ExtentKey>(b));
}

std::weak_ordering CompareAttributeKeys(ConstByteSpan a, ConstByteSpan b) {
  const auto keyA = FixedPart<AttributeKey>(a);
  const auto keyB = FixedPart<AttributeKey>(b);
  if (const auto order = uint32_t{keyA.fileId} <=> uint32_t{keyB.fileId}; order != 0) {
    return order;
  }
  const auto order = CompareUnits(NameUnits<AttributeKey>(a), NameUnits<AttributeKey>(b));
  // The start block only breaks ties, so records of one attribute lie together in block order.
  return order != 0 ? order : uint32_t{keyA.startBlock} <=> uint32_t{keyB.startBlock};
}

constexpr auto kIsValidCatalogKey = IsValidNamedKey<CatalogKey, HFSPlusString::kMaxLength>;

}  // namespace

const KeyFormat kCaseInsensitiveCatalogKeys{kIsValidCatalogKey,
                                            CompareCatalogKeys<CompareCatalogNames<ConstByteSpan>>};
const KeyFormat kBinaryCatalogKeys{kIsValidCatalogKey, CompareCatalogKeys<CompareUnits>};
const KeyFormat kExtentKeys{IsValidExtentKey, CompareExtentKeys};
const KeyFormat kAttributeKeys{IsValidNamedKey<AttributeKey, kMaxAttributeNameLength>,
                               CompareAttributeKeys};

bool AreOneNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return CompareCatalogNames(a, b) == 0;
}

Bytes MakeCatalogKey(uint32_t parentId, const HFSPlusString& name) {
  CatalogKey key{};
  key.parentId = parentId;
  return MakeNamedKey(key, name);
}

Bytes MakeExtentKey(ForkType forkType, uint32_t fileId, uint32_t startBlock) {
  ExtentKey key{};
  key.keyLength = sizeof(ExtentKey) - sizeof(be16);
  key.forkType = forkType;
  key.fileId = fileId;
  key.startBlock = startBlock;
  const ConstByteSpan bytes = AsBytes(key);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes MakeAttributeKey(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name) {
  // HFSPlusString allows 255 units, but kAttributeKeys rejects keys with names this long.
  if (name.Length() > kMaxAttributeNameLength) {
    throw MakeError(FileError::NotSupported);
  }
  AttributeKey key{};
  key.fileId = fileId;
  key.startBlock = startBlock;
  return MakeNamedKey(key, name);
}

}  // namespace hfsplus
