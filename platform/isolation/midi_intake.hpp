// SPDX-License-Identifier: ISC
// The instrument process's end of the MIDI ring: a thread that sleeps
// until the service writes, then hands each batch to the schedule queue as
// the service's message thread does in one process.
//
// Threads: a thread of its own, which calls the sink; it lives as long as
// the process.
#pragma once

#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "platform/isolation/instrument_block.hpp"

namespace tonewhirl {

class MidiIntake {
 public:
  struct Sink {
    std::function<void(std::span<const MIDIScheduleQueue::Event> batch)> push;
    std::function<void()> clear;
  };

  MidiIntake(MidiRing& ring, Sink sink);
  MidiIntake(const MidiIntake&) = delete;
  MidiIntake& operator=(const MidiIntake&) = delete;
  // The process ends with _exit: the thread is never joined.
  ~MidiIntake() { thread_.detach(); }

 private:
  void run();

  MidiRing& ring_;
  Sink sink_;
  std::vector<MIDIScheduleQueue::Event> batch_;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace tonewhirl
