#pragma once

namespace hfsplus {

// Maps a unit of a catalog name to the unit it sorts as, or to 0 when comparisons skip it. The
// mapping is frozen by the format and is not Unicode's: most letters that can be decomposed stay
// as they are, and U+0000 sorts last.
char16_t FoldCase(char16_t unit);

}  // namespace hfsplus
