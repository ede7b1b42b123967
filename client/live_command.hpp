// SPDX-License-Identifier: ISC
// soundhostctl live NAME [--midi-in PORT]: plays an instrument from a MIDI
// keyboard. Keeps one session open, starts NAME, forwards what reaches its
// JACK MIDI input (connected from PORT when given) and shows the meter and
// the MIDI counters until Ctrl-C.
//
// Threads: the program's main thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/connection.hpp"

namespace tonewhirl {

// words[0] is "live". Returns the exit status; throws std::runtime_error
// with a sentence for the user.
int runLive(const std::vector<std::string>& words, const std::function<SoundHostConnection()>& open, std::ostream& out,
            bool terminal);

}  // namespace tonewhirl
