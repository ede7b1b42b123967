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

}  // namespace tonewhirl
