// SPDX-License-Identifier: ISC
// Standard MIDI Files read from bytes in memory. Every read is checked
// against the end of its chunk, so any bytes at all give either a MidiFile or
// a MidiFileError: a file from anywhere can't make the reader read past it.
//
// Formats 0 and 1 play their tracks together, timed through one tempo map
// made of the tempo changes in all tracks. Format 2 plays its tracks one after
// another, each with a tempo map of its own, the next starting where the last
// one's End of Track falls. Both kinds of division are read: ticks per quarter
// note, and SMPTE frames per second times ticks per frame (where 29 stands
// for 29.97 frames a second and tempo changes don't apply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "client/midi_file.hpp"

namespace tonewhirl {

// More events than this and the file is too large: a guard on memory, far
// above any file that is played by hand.
inline constexpr std::size_t kMaxMidiFileEvents = 10'000'000;

// name is what the errors call the file.
MidiFile parseMidiFile(std::span<const std::uint8_t> bytes, const std::string& name,
                       std::size_t maxEvents = kMaxMidiFileEvents);

}  // namespace tonewhirl
