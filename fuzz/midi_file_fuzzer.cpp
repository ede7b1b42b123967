// SPDX-License-Identifier: ISC
// Any bytes at all through the MIDI file reader: it either refuses them with a
// MidiFileError or gives messages that can be played in order.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "client/smf_reader.hpp"

namespace {

// What the player counts on in a file it was given.
bool playable(const tonewhirl::MidiFile& file) {
  double last = 0;
  for (const tonewhirl::TimedMidi& message : file.messages) {
    if (!std::isfinite(message.seconds) || message.seconds < last) return false;
    last = message.seconds;
    if (message.bytes.empty()) return false;
    const std::size_t length = (message.bytes[0] & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure
    if (message.bytes.size() != length || message.bytes[0] < 0x80 || message.bytes[0] > 0xEF) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if (message.bytes[i] & 0x80) return false;
    }
  }
  return !file.messages.empty() && file.lengthSeconds == last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    if (!playable(tonewhirl::parseMidiFile({data, size}, "fuzz.mid"))) std::abort();
  } catch (const tonewhirl::MidiFileError&) {
  }
  return 0;
}
