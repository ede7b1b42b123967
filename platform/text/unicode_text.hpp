// SPDX-License-Identifier: ISC
// Text services over UTF-8. Safe on any thread except the real-time one.
#pragma once

#include <string>
#include <string_view>

namespace tonewhirl {

// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether needle occurs anywhere in haystack, ignoring letter case and
// diacritics. An empty needle is never found.
bool containsIgnoringCaseAndDiacritics(std::string_view haystack, std::string_view needle);

// text without the spaces (any Unicode space separator) and tabs it starts
// or ends with; line breaks stay.
std::string trimSpacesAndTabs(std::string_view text);

// Localised, case-insensitive ordering: a orders strictly before b.
bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b);

}  // namespace tonewhirl
