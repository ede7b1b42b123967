// SPDX-License-Identifier: ISC
// Where a client's MIDI enters a rack: each event that is one whole MIDI
// message becomes a queue event, anything else is dropped, and how many
// were is told in the log at most once a second.
//
// Threads: batchOf() on the message thread; the telling of what a flood
// left held runs from the main queue.
#pragma once

#include <memory>
#include <vector>

#include "platform/loop/main_queue.hpp"
#include "protocol/records.hpp"
#include "realtime/count_teller.hpp"
#include "realtime/midi_schedule_queue.hpp"

namespace tonewhirl {

class MidiEntry {
 public:
  explicit MidiEntry(MainQueue& mainQueue);

  // The events of a midi request that the queue takes, in their order.
  std::vector<MIDIScheduleQueue::Event> batchOf(const std::vector<SoundHostEvent>& events);

 private:
  MainQueue& mainQueue_;
  std::shared_ptr<CountTeller> notMidi_;  // shared with a later telling
};

// The log line of events a full queue refused.
void tellMidiRefusals(std::int64_t refused);

// Calls tell on the main queue at when, and again whenever it asks to be;
// nothing when when is empty.
void tellLaterOnMainQueue(MainQueue& mainQueue, std::optional<CountTeller::Clock::time_point> when,
                          std::function<std::optional<CountTeller::Clock::time_point>()> tell);

}  // namespace tonewhirl
