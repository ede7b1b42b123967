// SPDX-License-Identifier: ISC
// Counts something that comes in floods (events a full queue refuses,
// events that aren't MIDI) and tells the count at most once per interval:
// the first at once, later ones held until the interval is up. A flood
// that goes on tells through the counts it adds; for what one leaves held
// when it stops, the caller is asked, once, for a later call of tell().
//
// Threads: any; add() and tell() take a lock of the teller's own, never
// one a render thread tries, and the reporter runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tonewhirl {

class CountTeller {
 public:
  using Clock = std::chrono::steady_clock;
  // Told how many came since it was last told.
  using Reporter = std::function<void(std::int64_t count)>;

  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  explicit CountTeller(Reporter reporter) : reporter_(std::move(reporter)) {}

  // Counts count more and tells if the interval is up. When some are held
  // and no later telling is asked for yet, returns when to call tell().
  std::optional<Clock::time_point> add(std::int64_t count, Clock::time_point now = Clock::now());
  // Tells what is held, if the interval is up; otherwise returns the time
  // to call again.
  std::optional<Clock::time_point> tell(Clock::time_point now = Clock::now());

 private:
  // With lock_ held.
  void tellIfDue(Clock::time_point now);

  std::mutex lock_;
  Reporter reporter_;
  std::int64_t untold_ = 0;
  std::optional<Clock::time_point> lastTold_;
  bool laterAsked_ = false;  // a call of tell() is due
};

}  // namespace tonewhirl
