// SPDX-License-Identifier: ISC
#include "realtime/midi_schedule_queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "realtime/insertion_sort.hpp"

namespace tonewhirl {
namespace {

constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kAllNotesOff = 123;

bool silencesChannel(const MIDIScheduleQueue::Event& e) {
  return e.hostTime == 0 && (e.status & 0xF0) == 0xB0 && (e.data1 == kAllNotesOff || e.data1 == kAllSoundOff);
}

bool soundingNoteOn(const MIDIScheduleQueue::Event& e, std::uint8_t channel) {
  return (e.status & 0xF0) == 0x90 && e.data2 != 0 && (e.status & 0x0F) == channel;
}

bool noteOff(const MIDIScheduleQueue::Event& e) {
  return (e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0);
}

// The frame at which an event d ticks after the cycle's start plays, in
// double precision in this order: divide, multiply, floor.
double frameAt(std::int64_t d, double ticksPerSecond, double sampleRate) {
  return std::floor(static_cast<double>(d) / ticksPerSecond * sampleRate);
}

// The fewest ticks after the cycle's start that fall into a later cycle, so
// that an event is due exactly when it is fewer ticks ahead. frameAt() only
// grows with d, so the estimate needs at most a step or two either way.
std::int64_t firstLaterTick(double ticksPerSecond, double sampleRate, std::uint32_t frames) {
  constexpr double kLimit = 9.2e18;  // inside the signed 64-bit range
  const double estimate = std::ceil(static_cast<double>(frames) / sampleRate * ticksPerSecond);
  auto t = static_cast<std::int64_t>(std::clamp(estimate, -kLimit, kLimit));
  while (frameAt(t - 1, ticksPerSecond, sampleRate) >= frames) --t;
  while (frameAt(t, ticksPerSecond, sampleRate) < frames) ++t;
  return t;
}

// Whether an event `ahead` ticks after the cycle's start surely falls into
// a later cycle: it does from frames / sampleRate * ticksPerSecond ticks on,
// give or take the tick that firstLaterTick() settles.
bool surelyLater(std::int64_t ahead, double ticksPerSecond, double sampleRate, std::uint32_t frames) {
  return static_cast<double>(ahead) >= frames / sampleRate * ticksPerSecond + 2;
}

// Which of two host times comes first; immediate events (0) before all.
// Host times never wrap: one at the end of the clock is the latest of all.
bool sooner(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return a == 0 && b != 0;
  return a < b;
}

// Ticks from the cycle's base to hostTime, held inside the signed 64-bit
// range: an event too far ahead to count stays far ahead.
std::int64_t ticksAhead(std::uint64_t hostTime, __int128 base) {
  constexpr __int128 kHigh = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kLow = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(static_cast<__int128>(hostTime) - base, kLow, kHigh));
}

}  // namespace

MIDIScheduleQueue::MIDIScheduleQueue(std::int64_t capacity, RefusalReporter reporter, Counters* counters)
    : capacity_(capacity),
      storage_(new Event[static_cast<std::size_t>(capacity)]),
      due_(new DueEvent[kDueCapacity]),
      counters_(counters ? *counters : ownCounters_),
      refusals_(std::move(reporter)) {}

// Refusals are told here, on the pushing thread, because that is where they
// happen: the render thread never sees them, and a client that floods the
// queue keeps pushing, so each push after the interval tells what piled up.
// The caller is asked for one later call only for what a flood leaves
// untold when it stops.
std::optional<MIDIScheduleQueue::Clock::time_point> MIDIScheduleQueue::push(std::span<const Event> batch,
                                                                            Clock::time_point now) {
  std::int64_t refused = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const std::int64_t droppedBefore = dropped_.load(std::memory_order_relaxed);
    for (const Event& e : batch) {
      if (silencesChannel(e)) purgeNoteOns(e.status & 0x0F);
      append(e);
    }
    refused = dropped_.load(std::memory_order_relaxed) - droppedBefore;
    pending_.store(count_ > 0, std::memory_order_release);
  }
  return refusals_.add(refused, now);
}

std::optional<MIDIScheduleQueue::Clock::time_point> MIDIScheduleQueue::tellRefusals(Clock::time_point now) {
  return refusals_.tell(now);
}

void MIDIScheduleQueue::purgeNoteOns(std::uint8_t channel) {
  std::int64_t kept = 0;
  for (std::int64_t i = 0; i < count_; ++i) {
    if (!soundingNoteOn(storage_[i], channel)) storage_[kept++] = storage_[i];
  }
  count_ = kept;
}

void MIDIScheduleQueue::append(const Event& event) {
  if (count_ < capacity_) {
    if (count_ == 0 || sooner(event.hostTime, earliest_.load(std::memory_order_relaxed))) {
      earliest_.store(event.hostTime, std::memory_order_relaxed);
    }
    storage_[count_++] = event;
    received_.store(received_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    // A note-off the full queue refuses would leave its note hanging, so
    // the pending note-on it ends goes with it: neither sounds.
    if (noteOff(event)) withdrawLastNoteOn(event.status & 0x0F, event.data1);
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

void MIDIScheduleQueue::withdrawLastNoteOn(std::uint8_t channel, std::uint8_t key) {
  for (std::int64_t i = count_; i-- > 0;) {
    if (soundingNoteOn(storage_[i], channel) && storage_[i].data1 == key) {
      std::copy(storage_.get() + i + 1, storage_.get() + count_, storage_.get() + i);
      --count_;
      return;
    }
  }
}

void MIDIScheduleQueue::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  count_ = 0;
  pending_.store(false, std::memory_order_release);
}

std::optional<std::span<const MIDIScheduleQueue::DueEvent>> MIDIScheduleQueue::collectDue_rt(
    std::uint64_t now, std::int64_t leadTicks, double ticksPerSecond, double sampleRate, std::uint32_t frames) {
  // Without wrapping: an event stamped near the end of the clock waits like
  // any far-future one instead of coming round to the start.
  const __int128 base = static_cast<__int128>(now) + leadTicks;
  // Most cycles find nothing due, which the earliest pending event tells
  // without the lock. An event pushed meanwhile waits for the next cycle,
  // as it would behind a busy lock.
  if (!pending_.load(std::memory_order_acquire)) return std::span<const DueEvent>();
  if (const std::uint64_t earliest = earliest_.load(std::memory_order_relaxed);
      earliest != 0 && surelyLater(ticksAhead(earliest, base), ticksPerSecond, sampleRate, frames)) {
    return std::span<const DueEvent>();
  }

  std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  if (frames != horizon_.frames || sampleRate != horizon_.sampleRate || ticksPerSecond != horizon_.ticksPerSecond) {
    horizon_ = {ticksPerSecond, sampleRate, frames, firstLaterTick(ticksPerSecond, sampleRate, frames)};
  }
  const std::int64_t later = horizon_.laterTick;
  const auto isDue = [base, later](std::uint64_t hostTime) {
    return (hostTime == 0) | (ticksAhead(hostTime, base) < later);
  };
  if (count_ == 0 || !isDue(earliest_.load(std::memory_order_relaxed))) return std::span<const DueEvent>();

  // One pass moves the due events out, closes the gap behind them and
  // finds the earliest of those that stay.
  std::int64_t kept = 0;
  std::int64_t dueCount = 0;
  for (std::int64_t i = 0; i < count_; ++i) {
    const Event e = storage_[i];
    if (dueCount < kDueCapacity && isDue(e.hostTime)) {
      const std::int64_t d = ticksAhead(e.hostTime, base);
      // Only events ahead of the start have a frame of their own.
      const std::int64_t frame =
          e.hostTime == 0 || d <= 0 ? 0 : static_cast<std::int64_t>(frameAt(d, ticksPerSecond, sampleRate));
      due_[dueCount++] = DueEvent{frame, e};
    } else {
      if (kept == 0 || sooner(e.hostTime, earliest_.load(std::memory_order_relaxed))) {
        earliest_.store(e.hostTime, std::memory_order_relaxed);
      }
      storage_[kept++] = e;
    }
  }
  count_ = kept;
  pending_.store(kept > 0, std::memory_order_release);
  delivered_.store(delivered_.load(std::memory_order_relaxed) + dueCount, std::memory_order_relaxed);
  guard.unlock();

  insertionSort_rt(due_.get(), static_cast<std::size_t>(dueCount),
                   [](const DueEvent& a, const DueEvent& b) { return a.frame < b.frame; });
  return std::span<const DueEvent>(due_.get(), static_cast<std::size_t>(dueCount));
}

std::vector<MIDIScheduleQueue::Event> MIDIScheduleQueue::pendingEvents() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<Event>(storage_.get(), storage_.get() + count_);
}

}  // namespace tonewhirl
