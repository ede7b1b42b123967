// SPDX-License-Identifier: ISC
#include "platform/audio/jack_clock.hpp"

#include <algorithm>

#include "platform/clock/host_clock.hpp"

namespace tonewhirl {

// Turns a cycle's JACK time, in microseconds, into host nanoseconds by adding an offset that
// offsetNs_rt() measures between two host clock reads.
std::uint64_t JackClock::cycleHostTime_rt(jack_client_t* client) {
  jack_nframes_t frames = 0;
  jack_time_t current = 0, next = 0;
  float period = 0;
  if (jack_get_cycle_times(client, &frames, &current, &next, &period) != 0) return hostTimeNow();
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(current * 1000) + offsetNs_rt());
}

std::int64_t JackClock::offsetNs_rt() {
  const std::uint64_t before = hostTimeNow();
  const jack_time_t jack = jack_get_time();
  const std::uint64_t window = hostTimeNow() - before;
  // The first reading counts however wide its window. Later the limit follows the narrowest one:
  // after 1500 ns, up to 3000 ns passes.
  if (known_ && window > std::max(kCleanWindowNs, 2 * cleanestWindowNs_)) return offsetNs_;
  cleanestWindowNs_ = std::min(cleanestWindowNs_, window);
  // jack_get_time() truncates to whole microseconds: add half of one.
  offsetNs_ = static_cast<std::int64_t>(before + window / 2) - static_cast<std::int64_t>(jack * 1000 + 500);
  known_ = true;
  return offsetNs_;
}

}  // namespace tonewhirl
