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

const LogChannel& pluginLog() {
  static const LogChannel channel("plugin");
  return channel;
}

// Where instruments may keep files of their own: one folder per user.
std::string stateFolder() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime ? runtime : "/tmp/tonewhirl-" + std::to_string(getuid());
  return base + "/tonewhirl-plugin-files";
}

}  // namespace

Lv2Features::Lv2Features(UridMap& urids, const RenderLimits& limits, std::string instrumentName)
    : urids_(urids),
      limits_(limits),
      instrumentName_(std::move(instrumentName)),
      stateDirectory_(stateFolder()),
      minBlock_(static_cast<std::int32_t>(limits.minBlock)),
      maxBlock_(static_cast<std::int32_t>(limits.maxBlock)),
      nominalBlock_(static_cast<std::int32_t>(limits.nominalBlock)),
      sequenceBytes_(static_cast<std::int32_t>(limits.sequenceBytes)),
      sampleRate_(static_cast<float>(limits.sampleRate)) {
  const LV2_URID atomInt = urids.map(LV2_ATOM__Int);
  const auto option = [&](const char* key, LV2_URID type, const void* value) {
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
  makePath_ = LV2_State_Make_Path{this, makePath};
  freePath_ = LV2_State_Free_Path{nullptr, [](LV2_State_Free_Path_Handle, char* path) { g_free(path); }};

  add(LV2_URID__map, urids.mapFeature());
  add(LV2_URID__unmap, urids.unmapFeature());
  add(LV2_WORKER__schedule, worker_.scheduleFeature());
  add(LV2_OPTIONS__options, options_.data());
  add(LV2_BUF_SIZE__boundedBlockLength, nullptr);
  add(LV2_LOG__log, &log_);
  add(LV2_STATE__makePath, &makePath_);
  add(LV2_STATE__freePath, &freePath_);
  for (const LV2_Feature& f : features_) pointers_.push_back(&f);
  pointers_.push_back(nullptr);
}

void Lv2Features::add(const char* uri, void* data) { features_.push_back(LV2_Feature{uri, data}); }

bool Lv2Features::provides(const char* uri) const {
  for (const LV2_Feature& f : features_) {
    if (std::strcmp(f.URI, uri) == 0) return true;
  }
  return false;
}

int Lv2Features::logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
  auto* self = static_cast<Lv2Features*>(handle);
  gchar* text = g_strdup_vprintf(format, args);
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

char* Lv2Features::makePath(LV2_State_Make_Path_Handle handle, const char* path) {
  auto* self = static_cast<Lv2Features*>(handle);
  gchar* full = g_build_filename(self->stateDirectory_.c_str(), path, nullptr);
  gchar* folder = g_path_get_dirname(full);
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  return full;
}

}  // namespace tonewhirl
