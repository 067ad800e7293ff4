#pragma once

#include <string>
#include <string_view>

inline constexpr std::u16string_view kRootPath = u"/";

// A driver path cut at its last "/". The leaf of the root is empty.
struct SplitPath {
  explicit SplitPath(std::u16string_view path) {
    const size_t slash = path.rfind(u'/');
    parent = slash == 0 || slash == path.npos ? kRootPath : path.substr(0, slash);
    leaf = path.substr(slash + 1);
  }

  std::u16string parent;
  std::u16string leaf;
};
