// The host clock: CLOCK_MONOTONIC in nanoseconds, shared by clients and the
// service. Any thread, real-time safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace tonewhirl {

inline constexpr double ticksPerSecond = 1e9;

inline std::uint64_t hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tonewhirl
