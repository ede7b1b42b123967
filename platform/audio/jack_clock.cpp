#include "platform/audio/jack_clock.hpp"

#include "platform/clock/host_clock.hpp"

namespace tonewhirl {
namespace {

// Reads both clocks side by side. Of a few readings the one taken in the
// shortest window wins, so a preemption between two clock reads does not
// shift the notes.
std::int64_t jackToHostOffsetNs() {
  std::int64_t best = 0;
  std::uint64_t bestWindow = UINT64_MAX;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t before = hostTimeNow();
    const jack_time_t jack = jack_get_time();
    const std::uint64_t after = hostTimeNow();
    if (after - before >= bestWindow) continue;
    bestWindow = after - before;
    // jack_get_time() truncates to whole microseconds: add half of one.
    best = static_cast<std::int64_t>(before + bestWindow / 2) - static_cast<std::int64_t>(jack * 1000 + 500);
  }
  return best;
}

}  // namespace

std::uint64_t jackCycleHostTime_rt(const jack_client_t* client) {
  jack_nframes_t frames = 0;
  jack_time_t current = 0, next = 0;
  float period = 0;
  if (jack_get_cycle_times(client, &frames, &current, &next, &period) != 0) return hostTimeNow();
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(current * 1000) + jackToHostOffsetNs());
}

}  // namespace tonewhirl
