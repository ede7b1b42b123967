// SPDX-License-Identifier: ISC
// The LV2 worker: instruments schedule slow work from their run() call; it
// runs on a thread of its own and the responses come back on the render
// thread after the next run(). Work scheduled while the instrument restores
// its state runs at once on the restoring thread; its responses come back
// the same way.
//
// Threads: schedule (the feature) on the render thread; deliverResponses_rt
// on the render thread; the restore schedule on the thread inside
// exclusive(); constructor, start and destructor on the thread that owns
// the instrument.
#pragma once

#include <lv2/worker/worker.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "realtime/byte_ring.hpp"
#include "realtime/drain_thread.hpp"

namespace tonewhirl {

class Lv2Worker {
 public:
  Lv2Worker();
  Lv2Worker(const Lv2Worker&) = delete;
  Lv2Worker& operator=(const Lv2Worker&) = delete;

  // Handed to the instrument when it is created.
  LV2_Worker_Schedule* scheduleFeature() { return &schedule_; }
  // Handed to the instrument's state restore, which runs inside exclusive().
  LV2_Worker_Schedule* restoreScheduleFeature() { return &restoreSchedule_; }
  // Once the instrument exists: starts the worker thread.
  void start(const LV2_Worker_Interface* interface, LV2_Handle instance);
  // Runs fn while no work runs on the worker thread.
  template <class Fn>
  void exclusive(Fn fn) {
    const std::lock_guard lock(workLock_);
    fn();
  }
  // Render thread, after run(): hands back the finished work.
  void deliverResponses_rt();
  // Any thread: whether work done while restoring still waits to be handed
  // back.
  bool restoreResponsesWait() const { return !restoreResponses_.empty(); }

 private:
  static constexpr std::uint32_t kMessageBytes = 4096;

  LV2_Worker_Status schedule_rt(std::uint32_t size, const void* data);
  LV2_Worker_Status scheduleWhileRestoring(std::uint32_t size, const void* data);
  void work();
  void deliver_rt(ByteRing& responses);

  LV2_Worker_Schedule schedule_;
  LV2_Worker_Schedule restoreSchedule_;
  const LV2_Worker_Interface* interface_ = nullptr;
  LV2_Handle instance_ = nullptr;
  std::mutex workLock_;  // the instrument's work() never runs twice at once
  ByteRing requests_{1 << 16};
  ByteRing responses_{1 << 16};
  ByteRing restoreResponses_{1 << 16};
  std::unique_ptr<std::uint8_t[]> responseScratch_;
  std::vector<std::uint8_t> request_;
  std::optional<DrainThread> thread_;
};

}  // namespace tonewhirl
