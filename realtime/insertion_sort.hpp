// SPDX-License-Identifier: ISC
// A stable sort for the render thread: no memory taken, one pass over input
// that is already (almost) in order.
#pragma once

#include <utility>

namespace tonewhirl {

template <class T, class Less>
void insertionSort_rt(T* items, std::size_t count, Less less) {
  for (std::size_t i = 1; i < count; ++i) {
    T moving = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(moving, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(moving);
  }
}

}  // namespace tonewhirl
