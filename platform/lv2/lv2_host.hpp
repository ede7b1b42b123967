// SPDX-License-Identifier: ISC
// Instruments for the rack from LV2: the registry and instantiation. Any
// thread. Instances are made on the instruments' thread.
#pragma once

#include <memory>

#include "platform/lv2/lv2_features.hpp"
#include "platform/lv2/lv2_registry.hpp"
#include "platform/lv2/urid_map.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

class Lv2InstrumentSource {
 public:
  // catalogueCache: where the plug-ins' names are kept between runs, or empty.
  Lv2InstrumentSource(RenderLimits limits, std::string catalogueCache);

  std::vector<CatalogueEntry> findInstruments();
  // Has the plug-ins' data read on the instruments' thread now, so that
  // an instantiation asked for a little later finds it read.
  void readAhead();
  // Made from the plug-ins as the last listing found them (a start lists
  // first). completion runs on the instruments' thread, with a unit or an
  // error.
  void instantiate(const CatalogueEntry& entry, const RenderLimits& limits,
                   AudioHost::InstantiationCompletion completion);
  const RenderLimits& limits() const { return limits_; }

 private:
  RenderLimits limits_;
  Lv2Registry registry_;
  std::shared_ptr<UridMap> urids_;  // shared with threads that may finish late
};

}  // namespace tonewhirl
