// A stable sort by key. std::ranges::stable_sort is built, in some standard libraries, on a
// deprecated routine that the warnings of this build refuse.
#pragma once

#include <algorithm>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

// Sorts the items by the key that `key` gives (a callable or a member pointer); equal keys keep
// their order.
template <typename T, typename Key>
void SortStably(std::vector<T>& items, Key key) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::sort(order, [&](size_t left, size_t right) {
    return std::pair(std::invoke(key, items[left]), left) <
           std::pair(std::invoke(key, items[right]), right);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const size_t index : order) {
    sorted.push_back(std::move(items[index]));
  }
  items = std::move(sorted);
}
