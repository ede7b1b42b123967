// SPDX-License-Identifier: ISC
// The memory the service shares with an instrument's process: MIDI one way,
// the render path's figures the other. Nothing in it is locked, and what
// one side reads of the other's part is checked before it is used.
//
// Threads: the MIDI ring has one writer in the service (the message
// thread) and one reader in the instrument's process; the figures are
// written by the instrument's render thread and read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/audio/mix_recorder.hpp"
#include "rack/peak_meter.hpp"
#include "rack/render_timing.hpp"
#include "realtime/midi_schedule_queue.hpp"

namespace tonewhirl {

// One slot of the MIDI ring: an event, or the end of the queue's contents.
struct MidiSlot {
  enum class Mark : std::uint8_t {
    more,      // the batch goes on in the next slot
    batchEnd,  // the last event of its batch
    clear,     // no event: empty the queue
  };
  MIDIScheduleQueue::Event event;
  Mark mark = Mark::more;
};

// Wait-free single-writer single-reader ring of MidiSlots. The reader sleeps
// on written as a futex word shared between the processes.
struct MidiRing {
  static constexpr std::uint32_t kSlots = 16384;  // a power of two, four queues' worth

  alignas(64) std::atomic<std::uint32_t> written{0};
  alignas(64) std::atomic<std::uint32_t> read{0};
  alignas(64) MidiSlot slots[kSlots];
};

struct InstrumentBlock {
  static constexpr std::uint64_t kLayout = 0x74776962'00000001;  // "twib", version 1

  std::uint64_t layout = kLayout;
  // Set by the service before it asks for the instrument: the rate of the
  // output playing now, 0 for none (the process then asks its own output).
  double instrumentRate = 0;
  MidiRing midi;
  // Written in the instrument's process.
  alignas(64) RenderTiming timing;
  PeakMeter meter;
  MIDIScheduleQueue::Counters midiCounters;
  std::atomic<std::uint64_t> renderBegan{0};
  // Set by the service before the process starts: the rate of its
  // recording, 0 when it records nothing. The mix then goes into mix.
  double recordRate = 0;
  ByteRing::Shared<MixChunks::kRingBytes> mix;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
              "the block's atomics work across processes only when they need no lock");

}  // namespace tonewhirl
