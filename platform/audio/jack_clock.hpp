// Carries JACK's clock over to the host clock. JACK's clock may be
// CLOCK_MONOTONIC_RAW (jackd2) or CLOCK_MONOTONIC (PipeWire), so the two are
// read side by side, once a cycle.
//
// Threads: offsetNs_rt() on JACK's process thread only.
#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <cstdint>

#include "platform/clock/host_clock.hpp"

namespace tonewhirl {

class JackClock {
 public:
  // Host time minus JACK time, in nanoseconds. A reading whose clock reads
  // lay far apart (a preemption between them) keeps the offset found
  // before: the two clocks drift apart by far less than that in a cycle.
  std::int64_t offsetNs_rt() {
    const std::uint64_t before = hostTimeNow();
    const jack_time_t jack = jack_get_time();
    const std::uint64_t window = hostTimeNow() - before;
    if (known_ && window > std::max(kCleanWindowNs, 2 * cleanestWindowNs_)) return offsetNs_;
    cleanestWindowNs_ = std::min(cleanestWindowNs_, window);
    // jack_get_time() truncates to whole microseconds: add half of one.
    offsetNs_ = static_cast<std::int64_t>(before + window / 2) - static_cast<std::int64_t>(jack * 1000 + 500);
    known_ = true;
    return offsetNs_;
  }

 private:
  // Three clock reads without a preemption take well under this.
  static constexpr std::uint64_t kCleanWindowNs = 2000;

  bool known_ = false;
  std::int64_t offsetNs_ = 0;
  std::uint64_t cleanestWindowNs_ = UINT64_MAX;
};

}  // namespace tonewhirl
