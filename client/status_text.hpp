// SPDX-License-Identifier: ISC
// A status as a person reads it at a glance.
#pragma once

#include <string>

#include "protocol/records.hpp"

namespace tonewhirl {

// One line for what plays where, one for level and MIDI, and one for the
// problem when there is one, each ending in a newline. For example:
//   Kars — playing on System output, 48000 Hz, 256 frames, 5.3 ms
//   Peak -12.0 dB, MIDI 12 received, 12 played
std::string describeStatus(const SoundHostStatus& status);

// The MIDI counters, e.g. "MIDI 12 received, 12 played".
std::string describeMidiCounters(const SoundHostStatus& status);

// Minutes and seconds, e.g. "1:07".
std::string clockTime(double seconds);

// Where a play has got to, the level now and the MIDI counters, as one line
// of a steady width, without a newline:
//     0:07 / 0:21  ▮▮▮▮▮▯▯▯▯▯▯▯▯▯▯▯   -12.3 dB  MIDI 812 received, 790 played
std::string describeProgress(double elapsedSeconds, double lengthSeconds, const SoundHostStatus& status);

}  // namespace tonewhirl
