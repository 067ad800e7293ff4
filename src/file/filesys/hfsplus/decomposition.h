#pragma once

#include <string>
#include <string_view>

namespace hfsplus {

// The form in which HFS+ stores a catalog name: canonical decomposition as Unicode 3.2 defined
// it, with U+2000 to U+2FFF, U+F900 to U+FAFF and U+2F800 to U+2FAFF left as they are, and
// combining marks in canonical order. Units that are no character, such as a lone surrogate, stay.
std::u16string Decompose(std::u16string_view name);

// The form in which other writers store a name by an older table: each character decomposed by
// itself, with the marks left in the order given. That table leaves some letters composed, spells
// or orders the marks of others otherwise, and writes the tonos of the letters of U+0370 to U+03FF
// as U+030D.
std::u16string DecomposeByOlderTable(std::u16string_view name);

}  // namespace hfsplus
