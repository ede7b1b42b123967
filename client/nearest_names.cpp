// SPDX-License-Identifier: ISC
#include "client/nearest_names.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace tonewhirl {
namespace {

// Suggests names close to a mistyped one: nearestNames folds the case of both sides, scores each
// name by the edits needed to find the typed text somewhere in it, and returns the closest first.
// Working in UTF-32 makes one edit a whole code point rather than a byte. The GLib calls expect
// valid UTF-8.
std::u32string folded(const std::string& text) {
  g_autofree gchar* casefolded = g_utf8_casefold(text.c_str(), -1);
  glong length = 0;
  g_autofree gunichar* characters = g_utf8_to_ucs4_fast(casefolded, -1, &length);
  return std::u32string(characters, characters + length);
}

// The fewest edits that turn typed into some part of name; a swap of two
// neighbours counts as one edit.
std::size_t editsToAPartOf(const std::u32string& typed, const std::u32string& name) {
  const std::size_t rows = typed.size() + 1;
  const std::size_t columns = name.size() + 1;
  std::vector<std::size_t> d(rows * columns, 0);  // row 0: a part may start anywhere
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 1; i < rows; ++i) {
    // Against an empty part, each typed character costs one edit.
    at(i, 0) = i;
    for (std::size_t j = 1; j < columns; ++j) {
      const std::size_t replace = at(i - 1, j - 1) + (typed[i - 1] == name[j - 1] ? 0 : 1);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, replace});
      // "pinao" against "piano" costs 1 through this swap, where replacing both letters would cost
      // 2.
      if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  // The part may end anywhere.
  return *std::min_element(d.end() - static_cast<std::ptrdiff_t>(columns), d.end());
}

}  // namespace

std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names,
                                      std::size_t most) {
  const std::u32string wanted = folded(typed);
  // One edit per three characters, but at least one: 5 characters allow 1, 9 allow 3.
  const std::size_t allowed = std::max<std::size_t>(1, wanted.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const std::string& name : names) {
    const std::size_t edits = editsToAPartOf(wanted, folded(name));
    // Some name already contains the typed text, so there is no misspelling to suggest for.
    if (edits == 0) return {};
    if (edits <= allowed) near.emplace_back(edits, name);
  }
  // Stable, so equally close names keep the caller's order.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < near.size() && i < most; ++i) nearest.push_back(near[i].second);
  return nearest;
}

}  // namespace tonewhirl
