// The installed LV2 instruments. Any thread; builds a fresh lilv world on
// every call, so a bundle installed a moment ago is found.
#pragma once

#include <lilv/lilv.h>

#include <string>
#include <vector>

#include "rack/audio_hosting.hpp"

namespace tonewhirl {

// Plug-ins of class lv2:InstrumentPlugin or one of its subclasses, each
// named "Maker: Plugin name" when it names its author or project. The
// identity is the plug-in's URI. In lilv's order.
std::vector<CatalogueEntry> findLv2Instruments();

// "Maker: Plugin name", or the plug-in name alone.
std::string lv2DisplayName(LilvWorld* world, const LilvPlugin* plugin);

}  // namespace tonewhirl
