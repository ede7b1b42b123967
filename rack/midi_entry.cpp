// SPDX-License-Identifier: ISC
#include "rack/midi_entry.hpp"

#include <algorithm>

#include "rack/instrument_rack.hpp"
#include "rack/rack_log.hpp"
#include "realtime/midi_message.hpp"

namespace tonewhirl {

// Turns a client's events into queue events and logs the losses without flooding the log. batchOf
// adds what it drops to a shared CountTeller; when the teller holds a count back it names a time,
// and tellLaterOnMainQueue schedules itself again until the teller returns none.
void tellLaterOnMainQueue(MainQueue& mainQueue, std::optional<CountTeller::Clock::time_point> when,
                          std::function<std::optional<CountTeller::Clock::time_point>()> tell) {
  if (!when) return;
  // Rounded up, because a call made a fraction of a millisecond early would find the interval
  // still running: 999.2 ms left waits 1000. A time already past gives a negative delay, which
  // becomes 0.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*when - CountTeller::Clock::now());
  mainQueue.after(std::max(delay, std::chrono::milliseconds(0)),
                  [&mainQueue, tell = std::move(tell)] { tellLaterOnMainQueue(mainQueue, tell(), tell); });
}

void tellMidiRefusals(std::int64_t refused) {
  rackLog().log(LogLevel::error, "the MIDI queue was full: refused %lld event%s", static_cast<long long>(refused),
                refused == 1 ? "" : "s");
}

MidiEntry::MidiEntry(MainQueue& mainQueue)
    : mainQueue_(mainQueue), notMidi_(std::make_shared<CountTeller>([](std::int64_t dropped) {
        rackLog().log(LogLevel::error, "dropped %lld event%s that %s no whole MIDI message",
                      static_cast<long long>(dropped), dropped == 1 ? "" : "s", dropped == 1 ? "was" : "were");
      })) {}

std::vector<MIDIScheduleQueue::Event> MidiEntry::batchOf(const std::vector<SoundHostEvent>& events) {
  std::vector<MIDIScheduleQueue::Event> batch;
  batch.reserve(events.size());
  for (const SoundHostEvent& e : events) {
    if (isWholeMidiMessage(e.bytes)) batch.push_back(scheduleEvent(e));
  }
  if (const auto dropped = static_cast<std::int64_t>(events.size() - batch.size()); dropped > 0) {
    // The closure shares ownership of the teller, so a held count can still be told after this
    // MidiEntry is gone.
    tellLaterOnMainQueue(mainQueue_, notMidi_->add(dropped), [teller = notMidi_] { return teller->tell(); });
  }
  return batch;
}

}  // namespace tonewhirl
