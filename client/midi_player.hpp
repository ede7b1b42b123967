// SPDX-License-Identifier: ISC
// Plays a MIDI file on the instrument a session has started: streams the
// messages to the service a little ahead of their time, keeping the
// service's queue far from full, and shows how far it has got.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "client/connection.hpp"
#include "client/midi_file.hpp"

namespace tonewhirl {

// One line of progress: rewritten in place on a terminal; elsewhere (a log,
// a pipe) a new line every second or so.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void show(const std::string& text);
  // Ends a line left open on the terminal.
  void close();

 private:
  std::ostream& out_;
  bool terminal_;
  bool open_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastPrinted_;
};

struct PlayOutcome {
  bool finished = false;  // played to the end rather than stopped
  double elapsedSeconds = 0;
  std::size_t sent = 0;
  SoundHostStatus status;  // the last one, MIDI counted from the start of the play
  std::optional<double> loudestDecibels;
};

// Plays file until its last message has sounded out (the meter fell silent
// after the file's end, or a few seconds passed), or until stopRequested
// says so. before is the status when the instrument was started: the MIDI
// counters count from there. Leaves the instrument as it is.
PlayOutcome playMidiFile(SoundHostConnection& session, const MidiFile& file, const SoundHostStatus& before,
                         ProgressLine& progress, const std::function<bool()>& stopRequested);

// The closing line, e.g. "Played phrase.mid to the end (0:13): 312 events
// sent; MIDI 312 received, 312 played; loudest -3.2 dB."
std::string describeOutcome(const std::string& name, const MidiFile& file, const PlayOutcome& outcome);

}  // namespace tonewhirl
