#pragma once

#include <string>
#include <string_view>

namespace hfsplus {

// The form in which HFS+ stores a catalog name: canonical decomposition as Unicode 3.2 defined
// it, with U+2000 to U+2FFF, U+F900 to U+FAFF and U+2F800 to U+2FAFF left as they are, and
// combining marks in canonical order. Units that are no character, such as a lone surrogate, stay.
std::u16string Decompose(std::u16string_view name);

}  // namespace hfsplus
