// SPDX-License-Identifier: ISC
#include "platform/lv2/urid_map.hpp"

namespace tonewhirl {

// Numbers URIs from 1 in the order map() first sees them, and turns a number back into its text by
// position.
UridMap::UridMap()
    : mapFeature_{this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }},
      unmapFeature_{
          this, [](LV2_URID_Unmap_Handle h, LV2_URID urid) { return static_cast<const UridMap*>(h)->unmap(urid); }} {}

LV2_URID UridMap::map(const char* uri) {
  if (!uri) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  // With two URIs stored, a new one gets 3 and its text lands at index 2; a known one keeps its
  // number.
  const auto [it, inserted] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
  if (inserted) uris_.emplace_back(uri);
  return it->second;
}

const char* UridMap::unmap(LV2_URID urid) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (urid == 0 || urid > uris_.size()) return nullptr;
  return uris_[urid - 1].c_str();
}

}  // namespace tonewhirl
