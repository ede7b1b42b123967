// SPDX-License-Identifier: ISC
// Finding and creating instruments. Both run on the message thread and
// touch no rack state.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "rack/audio_hosting.hpp"

namespace tonewhirl {

inline constexpr std::chrono::milliseconds kInstantiationDeadline = std::chrono::seconds(60);

// The instruments installed at the time of the call, stably sorted by the
// localised case-insensitive order of their names.
std::vector<CatalogueEntry> InstrumentCatalogue(AudioHost& host);

// Creates the instrument and waits for it until the deadline. Throws the
// host's own error unchanged, or RackError "<name> didn't load" / "<name>
// took more than a minute to load". Blocks the caller.
std::unique_ptr<InstrumentUnit> instantiateInstrument(AudioHost& host, const CatalogueEntry& entry,
                                                      std::chrono::milliseconds deadline = kInstantiationDeadline);

}  // namespace tonewhirl
