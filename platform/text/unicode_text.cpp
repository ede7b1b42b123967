// SPDX-License-Identifier: ISC
#include "platform/text/unicode_text.hpp"

#include <glib.h>

#include <memory>
#include <string>

namespace tonewhirl {
namespace {

// Compares, searches, orders and trims UTF-8 text through GLib. Equality compares NFC forms, while
// search reduces both texts to keys with searchKey(), which builds on normalized(). GString_ holds
// the strings GLib allocates, so they are freed on each way out.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

std::string normalized(std::string_view text, GNormalizeMode mode) {
  GString_ result(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), mode));
  // Invalid UTF-8 has no normal form; compare such text byte for byte.
  return result ? std::string(result.get()) : std::string(text);
}

// Decomposed, without combining marks, case-folded.
std::string searchKey(std::string_view text) {
  std::string decomposed = normalized(text, G_NORMALIZE_NFD);
  // normalized() hands invalid text back unchanged, and the walk below needs valid UTF-8 to step
  // by characters. Such text becomes its own key, with case and marks kept.
  if (!g_utf8_validate(decomposed.data(), static_cast<gssize>(decomposed.size()), nullptr)) return decomposed;
  std::string bare;
  bare.reserve(decomposed.size());
  for (const gchar* p = decomposed.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // É arrives as E plus U+0301: the mark is dropped here, and the E folds to e below.
    if (g_unichar_ismark(c)) continue;
    bare.append(p, g_utf8_next_char(p) - p);
  }
  GString_ folded(g_utf8_casefold(bare.data(), static_cast<gssize>(bare.size())));
  return folded.get();
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return normalized(a, G_NORMALIZE_NFC) == normalized(b, G_NORMALIZE_NFC);
}

bool containsIgnoringCaseAndDiacritics(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  const std::string key = searchKey(needle);
  // A needle made only of combining marks has an empty key, which find() would report in any text.
  if (key.empty()) return false;
  return searchKey(haystack).find(key) != std::string::npos;
}

bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b) {
  GString_ foldedA(g_utf8_casefold(a.data(), static_cast<gssize>(a.size())));
  GString_ foldedB(g_utf8_casefold(b.data(), static_cast<gssize>(b.size())));
  return g_utf8_collate(foldedA.get(), foldedB.get()) < 0;
}

std::string trimSpacesAndTabs(std::string_view text) {
  const auto blank = [](gunichar c) { return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; };
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && blank(g_utf8_get_char_validated(begin, end - begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* previous = g_utf8_find_prev_char(begin, end);
    // Malformed bytes decode to (gunichar)-1 or -2, neither of them blank, so trimming stops
    // there.
    if (!previous || !blank(g_utf8_get_char_validated(previous, end - previous))) break;
    end = previous;
  }
  return std::string(begin, end);
}

}  // namespace tonewhirl
