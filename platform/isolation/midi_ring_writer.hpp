// SPDX-License-Identifier: ISC
// The service's end of an instrument's MIDI ring. It keeps its own count of
// what it wrote, and whatever the other side leaves in the read index, it
// writes only inside the ring.
//
// Threads: one writer at a time (the message thread).
#pragma once

#include <span>

#include "platform/isolation/instrument_block.hpp"

namespace tonewhirl {

class MidiRingWriter {
 public:
  explicit MidiRingWriter(MidiRing& ring) : ring_(ring) {}

  // The whole batch, or nothing when it doesn't fit; false then.
  bool writeBatch(std::span<const MIDIScheduleQueue::Event> batch);
  // False when the ring is full.
  bool writeClear();

 private:
  std::uint32_t room() const;
  void publish();

  MidiRing& ring_;
  std::uint32_t written_ = 0;
};

}  // namespace tonewhirl
