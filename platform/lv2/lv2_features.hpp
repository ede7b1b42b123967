// SPDX-License-Identifier: ISC
// The host features one instrument instance is given: URID map and unmap,
// worker, options, bounded block length, log and state paths, and those
// its state save and restore are given. Lives as long as the instance.
// Built on the instantiating thread.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lv2/lv2_worker.hpp"
#include "platform/lv2/state_folder.hpp"
#include "platform/lv2/urid_map.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

struct RenderLimits {
  double sampleRate = 48000;
  std::uint32_t minBlock = 1;
  std::uint32_t maxBlock = kMaxRenderFrames;
  std::uint32_t nominalBlock = 256;
  std::uint32_t sequenceBytes = 32768;
};

class Lv2Features {
 public:
  Lv2Features(UridMap& urids, const RenderLimits& limits, std::string instrumentName);
  Lv2Features(const Lv2Features&) = delete;
  Lv2Features& operator=(const Lv2Features&) = delete;

  // Null-terminated, for lilv_plugin_instantiate.
  const LV2_Feature* const* list() const { return pointers_.data(); }
  bool provides(const char* uri) const;
  Lv2Worker& worker() { return worker_; }
  StateFolder& folder() { return folder_; }
  // Null-terminated, for the state interface's save() and restore().
  const LV2_Feature* const* saveFeatures() const { return savePointers_.data(); }
  const LV2_Feature* const* restoreFeatures() const { return restorePointers_.data(); }

 private:
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
  static int logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);

  UridMap& urids_;
  RenderLimits limits_;
  std::string instrumentName_;
  StateFolder folder_;
  Lv2Worker worker_;
  std::int32_t minBlock_, maxBlock_, nominalBlock_, sequenceBytes_;
  float sampleRate_;
  std::vector<LV2_Options_Option> options_;
  LV2_Log_Log log_;
  std::vector<LV2_Feature> features_, stateFeatures_;
  std::vector<const LV2_Feature*> pointers_, savePointers_, restorePointers_;
};

}  // namespace tonewhirl
