// SPDX-License-Identifier: ISC
// The host clock: CLOCK_MONOTONIC in nanoseconds, shared by clients and the
// service. Any thread, real-time safe.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace tonewhirl {

inline constexpr double ticksPerSecond = 1e9;

inline std::uint64_t hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The host time delay from now: the stamp of an event that should sound
// then. A client stamps a little ahead, so that its events reach the
// service before they are due.
inline std::uint64_t hostTimeAfter(std::chrono::nanoseconds delay) {
  return hostTimeNow() + static_cast<std::uint64_t>(delay.count());
}

}  // namespace tonewhirl
