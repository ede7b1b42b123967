// The host features one instrument instance is given: URID map and unmap,
// worker, options, bounded block length, log and state paths. Lives as long
// as the instance. Built on the instantiating thread.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lv2/lv2_worker.hpp"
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

 private:
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
  static int logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);
  static char* makePath(LV2_State_Make_Path_Handle handle, const char* path);
  void add(const char* uri, void* data);

  UridMap& urids_;
  RenderLimits limits_;
  std::string instrumentName_;
  std::string stateDirectory_;
  Lv2Worker worker_;
  std::int32_t minBlock_, maxBlock_, nominalBlock_, sequenceBytes_;
  float sampleRate_;
  std::vector<LV2_Options_Option> options_;
  LV2_Log_Log log_;
  LV2_State_Make_Path makePath_;
  LV2_State_Free_Path freePath_;
  std::vector<LV2_Feature> features_;
  std::vector<const LV2_Feature*> pointers_;
};

}  // namespace tonewhirl
