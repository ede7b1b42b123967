// SPDX-License-Identifier: ISC
// The playable part of a Standard MIDI File, read by client/smf_reader.hpp.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "client/timed_midi.hpp"

namespace tonewhirl {

// The file isn't a MIDI file or holds nothing to play; what() names it. A
// file that can't be read at all is a FileError.
class MidiFileError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MidiFile {
  // The channel-voice messages (notes, controllers, program changes, pitch
  // bend, aftertouch) in time order, timed through the file's tempo map.
  std::vector<TimedMidi> messages;
  double lengthSeconds = 0;  // the time of the last message
};

MidiFile readMidiFile(const std::string& path);

}  // namespace tonewhirl
