// SPDX-License-Identifier: ISC
// URI <-> URID for the instruments. Shared by every instrument of the
// process. map() and unmap() lock a mutex: instruments call them while they
// are created or in non-real-time threads.
#pragma once

#include <lv2/urid/urid.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tonewhirl {

class UridMap {
 public:
  UridMap();
  UridMap(const UridMap&) = delete;
  UridMap& operator=(const UridMap&) = delete;

  LV2_URID map(const char* uri);
  const char* unmap(LV2_URID urid) const;

  LV2_URID_Map* mapFeature() { return &mapFeature_; }
  LV2_URID_Unmap* unmapFeature() { return &unmapFeature_; }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, LV2_URID> ids_;
  std::deque<std::string> uris_;  // index = URID - 1; a deque keeps c_str() stable
  LV2_URID_Map mapFeature_;
  LV2_URID_Unmap unmapFeature_;
};

}  // namespace tonewhirl
