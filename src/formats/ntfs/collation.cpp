#include "formats/ntfs/collation.h"

#include <algorithm>

#include "common/byte_view.h"
#include "common/endian.h"

namespace ntfs {
namespace {

template <typename T>
int Compare(T a, T b) {
  return a < b ? -1 : a > b;
}

}  // namespace

int CompareNames(std::u16string_view a, std::u16string_view b, std::span<const char16_t> upcase) {
  const auto upper = [upcase](char16_t unit) { return unit < upcase.size() ? upcase[unit] : unit; };
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i])
      continue;
    if (const int order = Compare(upper(a[i]), upper(b[i])))
      return order;
  }
  return Compare(a.size(), b.size());
}

int CompareAttributeNames(std::u16string_view a, std::u16string_view b,
                          std::span<const char16_t> upcase) {
  const int order = CompareNames(a, b, upcase);
  return order != 0 ? order : CompareNames(a, b, {});
}

int CompareWords(ConstByteSpan a, ConstByteSpan b) {
  for (size_t i = 0; i + sizeof(le32) <= std::min(a.size(), b.size()); i += sizeof(le32)) {
    const int order = Compare<uint32_t>(ByteView(a).Read<le32>(i), ByteView(b).Read<le32>(i));
    if (order != 0)
      return order;
  }
  return Compare(a.size(), b.size());
}

}  // namespace ntfs
