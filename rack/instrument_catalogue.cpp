// SPDX-License-Identifier: ISC
#include "rack/instrument_catalogue.hpp"

#include <algorithm>

#include "platform/text/unicode_text.hpp"
#include "rack/instantiation.hpp"

namespace tonewhirl {

// Lists the host's instruments in name order, and makes one of them by blocking on an
// Instantiation until it is done or the deadline passes.
std::vector<CatalogueEntry> InstrumentCatalogue(AudioHost& host) {
  std::vector<CatalogueEntry> entries = host.findInstruments();
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
    return localizedCaseInsensitiveLess(a.name, b.name);
  });
  return entries;
}

std::unique_ptr<InstrumentUnit> instantiateInstrument(AudioHost& host, const CatalogueEntry& entry,
                                                      std::chrono::milliseconds deadline) {
  // Counted on the steady clock, so a change of the wall clock doesn't move the deadline.
  return Instantiation(host, entry).takeUnit(Instantiation::Clock::now() + deadline);
}

}  // namespace tonewhirl
