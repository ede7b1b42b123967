// SPDX-License-Identifier: ISC
// MIDI messages timed in seconds from a start, and the events that put them
// on the host clock once the start is known.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/clock/host_clock.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

struct TimedMidi {
  double seconds = 0;  // after the start
  std::vector<std::uint8_t> bytes;
};

inline std::uint64_t hostTimeAfter(std::uint64_t start, double seconds) {
  return start + static_cast<std::uint64_t>(std::llround(seconds * ticksPerSecond));
}

inline std::vector<SoundHostEvent> scheduledAt(std::uint64_t start, std::span<const TimedMidi> messages) {
  std::vector<SoundHostEvent> events;
  events.reserve(messages.size());
  for (const TimedMidi& message : messages) events.push_back({hostTimeAfter(start, message.seconds), message.bytes});
  return events;
}

}  // namespace tonewhirl
