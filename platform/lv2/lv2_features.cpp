// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_features.hpp"

#include <glib.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <unistd.h>

#include <cstring>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Builds the LV2 feature and option arrays a plug-in gets when it is instantiated and when its
// state is saved or restored, and passes what the plug-in logs to one log channel. The constructor
// fills the arrays of values first and only then collects pointers to their elements, so those
// arrays must not grow afterwards. The options point at number members of the same object and the
// log feature carries the object as its handle, so it has to stay at one address while a plug-in
// uses it.
const LogChannel& pluginLog() {
  static const LogChannel channel("plugin");
  return channel;
}

}  // namespace

Lv2Features::Lv2Features(UridMap& urids, const RenderLimits& limits, std::string instrumentName)
    : urids_(urids),
      limits_(limits),
      instrumentName_(std::move(instrumentName)),
      minBlock_(static_cast<std::int32_t>(limits.minBlock)),
      maxBlock_(static_cast<std::int32_t>(limits.maxBlock)),
      nominalBlock_(static_cast<std::int32_t>(limits.nominalBlock)),
      sequenceBytes_(static_cast<std::int32_t>(limits.sequenceBytes)),
      sampleRate_(static_cast<float>(limits.sampleRate)) {
  const LV2_URID atomInt = urids.map(LV2_ATOM__Int);
  const auto option = [&](const char* key, LV2_URID type, const void* value) {
    // Only the address is stored, so value has to be a member, not a local. One size serves the
    // float rate and the integers, as both take four bytes.
    return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, urids.map(key), sizeof(std::int32_t), type, value};
  };
  options_ = {
      option(LV2_PARAMETERS__sampleRate, urids.map(LV2_ATOM__Float), &sampleRate_),
      option(LV2_BUF_SIZE__minBlockLength, atomInt, &minBlock_),
      option(LV2_BUF_SIZE__maxBlockLength, atomInt, &maxBlock_),
      option(LV2_BUF_SIZE__nominalBlockLength, atomInt, &nominalBlock_),
      option(LV2_BUF_SIZE__sequenceSize, atomInt, &sequenceBytes_),
      LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
  };
  log_ = LV2_Log_Log{this, logPrintf, logVPrintf};
  // options_ must be filled by now, because its data pointer is copied here. A feature without
  // data, such as the bounded block length, says all it has to by being listed.
  features_ = {
      {LV2_URID__map, urids.mapFeature()},
      {LV2_URID__unmap, urids.unmapFeature()},
      {LV2_WORKER__schedule, worker_.scheduleFeature()},
      {LV2_OPTIONS__options, options_.data()},
      {LV2_BUF_SIZE__boundedBlockLength, nullptr},
      {LV2_LOG__log, &log_},
      {LV2_STATE__makePath, folder_.makePathFeature()},
      {LV2_STATE__mapPath, folder_.mapPathFeature()},
      {LV2_STATE__freePath, folder_.freePathFeature()},
  };
  // Work scheduled while restoring runs there and then, outside the render.
  stateFeatures_ = {
      {LV2_URID__map, urids.mapFeature()},
      {LV2_URID__unmap, urids.unmapFeature()},
      {LV2_LOG__log, &log_},
      {LV2_STATE__makePath, folder_.makePathFeature()},
      {LV2_STATE__mapPath, folder_.mapPathFeature()},
      {LV2_STATE__freePath, folder_.freePathFeature()},
      {LV2_WORKER__schedule, worker_.restoreScheduleFeature()},
  };
  for (const LV2_Feature& f : features_) pointers_.push_back(&f);
  pointers_.push_back(nullptr);
  for (const LV2_Feature& f : stateFeatures_) restorePointers_.push_back(&f);
  restorePointers_.push_back(nullptr);
  // This relies on the worker being last in stateFeatures_: of the eight restore pointers, the
  // last two are the worker and the null, which leaves six.
  savePointers_.assign(restorePointers_.begin(), restorePointers_.end() - 2);  // all but the worker
  savePointers_.push_back(nullptr);
}

bool Lv2Features::provides(const char* uri) const {
  for (const LV2_Feature& f : features_) {
    if (std::strcmp(f.URI, uri) == 0) return true;
  }
  return false;
}

int Lv2Features::logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
  auto* self = static_cast<Lv2Features*>(handle);
  gchar* text = g_strdup_vprintf(format, args);
  // Plug-ins often end a message with a newline. "ready\n" is logged as "ready", and the length
  // returned is 5.
  g_strchomp(text);
  const char* typeUri = self->urids_.unmap(type);
  const bool isError = typeUri && std::strcmp(typeUri, LV2_LOG__Error) == 0;
  pluginLog().log(isError ? LogLevel::error : LogLevel::standard, "%s: %s", self->instrumentName_.c_str(), text);
  const int length = static_cast<int>(std::strlen(text));
  g_free(text);
  return length;
}

int Lv2Features::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = logVPrintf(handle, type, format, args);
  va_end(args);
  return length;
}

}  // namespace tonewhirl
