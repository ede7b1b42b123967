// SPDX-License-Identifier: ISC
// The instrument process's end of the MIDI ring: a thread that sleeps
// until the service writes, then hands each batch to the rack's queue as
// the service's message thread did in one process.
//
// Threads: a thread of its own; it lives as long as the process.
#pragma once

#include <thread>
#include <vector>

#include "platform/isolation/instrument_block.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {

class MidiIntake {
 public:
  MidiIntake(MidiRing& ring, InstrumentRack& rack);
  MidiIntake(const MidiIntake&) = delete;
  MidiIntake& operator=(const MidiIntake&) = delete;
  // The process ends with _exit: the thread is never joined.
  ~MidiIntake() { thread_.detach(); }

 private:
  void run();

  MidiRing& ring_;
  InstrumentRack& rack_;
  std::vector<MIDIScheduleQueue::Event> batch_;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace tonewhirl
