// SPDX-License-Identifier: ISC
#include "client/midi_file.hpp"

#include "client/file_bytes.hpp"
#include "client/smf_reader.hpp"

namespace tonewhirl {

// Reads the whole file into memory, then parses it, passing the path along.
MidiFile readMidiFile(const std::string& path) { return parseMidiFile(readFileBytes(path), path); }

}  // namespace tonewhirl
