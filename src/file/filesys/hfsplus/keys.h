// The keys of the three B-trees. A key is handled as its stored bytes, length field included.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string_view>

#include "common/byte_view.h"
#include "common/bytes.h"
#include "file/filesys/hfsplus/layout.h"
#include "file/filesys/hfsplus/names.h"

namespace hfsplus {

// What the B-tree engine knows about the keys of one tree.
struct KeyFormat {
  // Whether the key is long enough for its fields and its name, and no longer than the tree allows.
  bool (*isValid)(ConstByteSpan key);
  // Both keys must be valid.
  std::weak_ordering (*compare)(ConstByteSpan a, ConstByteSpan b);
};

// By parent, then by name without regard to case.
extern const KeyFormat kCaseInsensitiveCatalogKeys;
// By parent, then by the name's units; an HFSX catalog may ask for this.
extern const KeyFormat kBinaryCatalogKeys;
// By file, fork type and start block.
extern const KeyFormat kExtentKeys;
// By file, the name's units and start block.
extern const KeyFormat kAttributeKeys;

// Whether a catalog that ignores case takes the two names, of any length, for one.
bool AreOneNameIgnoringCase(std::u16string_view a, std::u16string_view b);

// With an empty name this is the key of the thread record of `parentId`, which precedes the
// records of all its children.
Bytes MakeCatalogKey(uint32_t parentId, const HFSPlusString& name = {});

Bytes MakeExtentKey(ForkType forkType, uint32_t fileId, uint32_t startBlock);

// Throws FileError::NotSupported for a name of 128 units or more.
Bytes MakeAttributeKey(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name = {});

// A fixed part that ends in a name's length, followed by that name: a key or a thread record.
template <typename Fixed>
Bytes JoinWithName(Fixed fixed, const HFSPlusString& name) {
  fixed.nameLength = name.Length();
  Bytes joined(sizeof(Fixed) + name.Units().size());
  const auto nameStart = std::ranges::copy(AsBytes(fixed), joined.begin()).out;
  std::ranges::copy(name.Units(), nameStart);
  return joined;
}

// The name in bytes of that form. Throws FileError::Corrupted when they are too short.
template <typename Fixed>
HFSPlusString NameAfter(ConstByteSpan bytes) {
  const auto fixed = ByteView(bytes).Read<Fixed>(0);
  return HFSPlusString::FromStored(bytes.subspan(sizeof(Fixed)), fixed.nameLength);
}

}  // namespace hfsplus
