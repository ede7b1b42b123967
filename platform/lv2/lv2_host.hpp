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
  explicit Lv2InstrumentSource(RenderLimits limits);

  std::vector<CatalogueEntry> findInstruments();
  // completion runs on the instruments' thread, with a unit or an error.
  void instantiate(const CatalogueEntry& entry, const RenderLimits& limits,
                   AudioHost::InstantiationCompletion completion);
  const RenderLimits& limits() const { return limits_; }

 private:
  RenderLimits limits_;
  Lv2Registry registry_;
  std::shared_ptr<UridMap> urids_;  // shared with threads that may finish late
};

}  // namespace tonewhirl
