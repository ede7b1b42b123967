// SPDX-License-Identifier: ISC
// Bounded queue of timestamped MIDI from the message thread to the render
// thread. All memory is taken at construction; nothing allocates later.
//
// Threads: push(), clear() and tellRefusals() on the message thread or the
// main thread (blocking lock); collectDue_rt() on the render thread only
// (try-lock, never waits, and no lock at all in a cycle that finds nothing
// due); the counters from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "realtime/count_teller.hpp"

namespace tonewhirl {

class MIDIScheduleQueue {
 public:
  struct Event {
    std::uint64_t hostTime = 0;  // 0 = immediately
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t length = 0;  // meaningful bytes, 0 to 3

    friend bool operator==(const Event&, const Event&) = default;
  };

  struct DueEvent {
    std::int64_t frame;
    Event event;
  };

  using Clock = CountTeller::Clock;
  // Told how many events were refused since it was last told.
  using RefusalReporter = CountTeller::Reporter;

  // What it counted, from any thread and, kept in memory another process
  // maps, from that process too.
  struct Counters {
    std::atomic<std::int64_t> dropped{0};
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> delivered{0};
  };

  static constexpr std::int64_t kDefaultCapacity = 4096;
  static constexpr std::int64_t kDueCapacity = 512;
  static constexpr Clock::duration kRefusalReportInterval = CountTeller::kInterval;

  // counters: where to count, when not in the queue itself.
  explicit MIDIScheduleQueue(std::int64_t capacity = kDefaultCapacity, RefusalReporter reporter = {},
                             Counters* counters = nullptr);
  MIDIScheduleQueue(const MIDIScheduleQueue&) = delete;
  MIDIScheduleQueue& operator=(const MIDIScheduleQueue&) = delete;

  // Appends the batch under one acquisition of the lock. An immediate All
  // Notes Off or All Sound Off first purges that channel's pending note-ons;
  // events that find the queue full are dropped, and a dropped note-off
  // takes the latest pending note-on of its key and channel along.
  //
  // Refusals are told to the reporter on the calling thread, at most once
  // per kRefusalReportInterval: the first at once, later ones held until
  // the interval is up. When push holds some and no later telling is asked
  // for yet, it returns the time at which to call tellRefusals().
  std::optional<Clock::time_point> push(std::span<const Event> batch, Clock::time_point now = Clock::now());
  // Tells the refusals held, if the interval is up; otherwise returns the
  // time to call again.
  std::optional<Clock::time_point> tellRefusals(Clock::time_point now = Clock::now());
  void clear();

  // Render thread. Moves the events due within this cycle into the due list
  // and returns it sorted by frame, or nullopt when the lock was busy (the
  // cycle delivers nothing). base = now + leadTicks, without wrapping.
  // ticksPerSecond and sampleRate are positive and finite.
  std::optional<std::span<const DueEvent>> collectDue_rt(std::uint64_t now, std::int64_t leadTicks,
                                                         double ticksPerSecond, double sampleRate,
                                                         std::uint32_t frames);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::int64_t received() const { return received_.load(std::memory_order_relaxed); }
  std::int64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  const Counters& counters() const { return counters_; }
  // A copy of the pending events, oldest first. Not for the render thread.
  std::vector<Event> pendingEvents() const;

 private:
  void purgeNoteOns(std::uint8_t channel);
  void append(const Event& event);
  void withdrawLastNoteOn(std::uint8_t channel, std::uint8_t key);

  const std::int64_t capacity_;
  mutable std::mutex lock_;
  std::unique_ptr<Event[]> storage_;
  std::int64_t count_ = 0;
  // Host time of the first pending event to fall due, and whether any is
  // pending: written under lock_, and read without it by a cycle that looks
  // whether anything is due.
  std::atomic<std::uint64_t> earliest_{0};
  std::atomic<bool> pending_{false};
  std::unique_ptr<DueEvent[]> due_;
  // The first tick of the next cycle for the last cycle's length and rates,
  // which seldom change; kept by the render thread under lock_.
  struct Horizon {
    double ticksPerSecond = 0;
    double sampleRate = 0;
    std::uint32_t frames = 0;
    std::int64_t laterTick = 0;
  } horizon_;
  Counters ownCounters_;
  Counters& counters_;
  std::atomic<std::int64_t>& dropped_ = counters_.dropped;
  std::atomic<std::int64_t>& received_ = counters_.received;
  std::atomic<std::int64_t>& delivered_ = counters_.delivered;

  // Apart from lock_, which the render thread tries: telling logs, and a
  // cycle must not find the queue locked for that.
  CountTeller refusals_;
};

}  // namespace tonewhirl
