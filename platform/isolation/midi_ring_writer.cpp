// SPDX-License-Identifier: ISC
#include "platform/isolation/midi_ring_writer.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tonewhirl {

// A read index from beyond what was written counts as a full ring.
std::uint32_t MidiRingWriter::room() const {
  // Both counts run on past the ring's size and wrap at 2^32; unsigned subtraction still gives the
  // distance: written_ 2 and read 4294967295 leave 3 unread.
  const std::uint32_t unread = written_ - ring_.read.load(std::memory_order_acquire);
  return unread > MidiRing::kSlots ? 0 : MidiRing::kSlots - unread;
}

void MidiRingWriter::publish() {
  // Stored after the slots are filled, so a reader that acquires this count sees their contents.
  // The wake must follow, or the reader could sleep again on the old count.
  ring_.written.store(written_, std::memory_order_release);
  syscall(SYS_futex, &ring_.written, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

bool MidiRingWriter::writeBatch(std::span<const MIDIScheduleQueue::Event> batch) {
  if (batch.empty()) return true;
  if (batch.size() > room()) return false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    MidiSlot& slot = ring_.slots[(written_ + i) & (MidiRing::kSlots - 1)];
    slot.event = batch[i];
    // Three events are marked more, more, batchEnd.
    slot.mark = i + 1 == batch.size() ? MidiSlot::Mark::batchEnd : MidiSlot::Mark::more;
  }
  written_ += static_cast<std::uint32_t>(batch.size());
  publish();
  return true;
}

bool MidiRingWriter::writeClear() {
  if (room() == 0) return false;
  ring_.slots[written_ & (MidiRing::kSlots - 1)] = MidiSlot{{}, MidiSlot::Mark::clear};
  ++written_;
  publish();
  return true;
}

}  // namespace tonewhirl
