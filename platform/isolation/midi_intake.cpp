// SPDX-License-Identifier: ISC
#include "platform/isolation/midi_intake.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tonewhirl {

// Collects events from the ring into batch_ until a slot marked batchEnd, then gives them to push;
// a clear slot calls clear at its place in the order. The read index is stored only after every
// slot up to the loaded count is handled, so the writer can't reuse one still being read.
MidiIntake::MidiIntake(MidiRing& ring, Sink sink) : ring_(ring), sink_(std::move(sink)), thread_([this] { run(); }) {}

void MidiIntake::run() {
  pthread_setname_np(pthread_self(), "Tonewhirl midi");
  batch_.reserve(MidiRing::kSlots);
  std::uint32_t read = ring_.read.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t written = ring_.written.load(std::memory_order_acquire);
    if (written == read) {
      // Sleeps only if written still holds the value just loaded, so a publish in between isn't
      // missed.
      syscall(SYS_futex, &ring_.written, FUTEX_WAIT, written, nullptr, nullptr, 0);
      continue;
    }
    for (; read != written; ++read) {
      const MidiSlot& slot = ring_.slots[read & (MidiRing::kSlots - 1)];
      if (slot.mark == MidiSlot::Mark::clear) {
        sink_.clear();
        continue;
      }
      batch_.push_back(slot.event);
      if (slot.mark == MidiSlot::Mark::batchEnd || batch_.size() == batch_.capacity()) {
        sink_.push(batch_);
        batch_.clear();
      }
    }
    ring_.read.store(read, std::memory_order_release);
  }
}

}  // namespace tonewhirl
