// SPDX-License-Identifier: ISC
#include "realtime/count_teller.hpp"

namespace tonewhirl {

// Holds a running count between reports; add and tell share a lock and a flag that keeps a second
// later call from being requested.
std::optional<CountTeller::Clock::time_point> CountTeller::add(std::int64_t count, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  untold_ += count;
  tellIfDue(now);
  if (untold_ == 0 || laterAsked_) return std::nullopt;
  laterAsked_ = true;
  // lastTold_ is set here, since a count stays held only within its interval: told at 0 s, an add
  // at 0.4 s returns 1 s.
  return *lastTold_ + kInterval;
}

std::optional<CountTeller::Clock::time_point> CountTeller::tell(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  tellIfDue(now);
  laterAsked_ = untold_ > 0;
  if (!laterAsked_) return std::nullopt;
  return *lastTold_ + kInterval;
}

void CountTeller::tellIfDue(Clock::time_point now) {
  if (untold_ == 0 || (lastTold_ && now - *lastTold_ < kInterval)) return;
  if (reporter_) reporter_(untold_);
  untold_ = 0;
  lastTold_ = now;
}

}  // namespace tonewhirl
