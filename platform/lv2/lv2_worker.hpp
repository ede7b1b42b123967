// The LV2 worker: instruments schedule slow work from their run() call; it
// runs on a thread of its own and the responses come back on the render
// thread after the next run().
//
// Threads: schedule (the feature) on the render thread; deliverResponses_rt
// on the render thread; constructor, start and destructor on the thread
// that owns the instrument.
#pragma once

#include <lv2/worker/worker.h>

#include <memory>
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
  // Once the instrument exists: starts the worker thread.
  void start(const LV2_Worker_Interface* interface, LV2_Handle instance);
  // Render thread, after run(): hands back the finished work.
  void deliverResponses_rt();

 private:
  static constexpr std::uint32_t kMessageBytes = 4096;

  LV2_Worker_Status schedule_rt(std::uint32_t size, const void* data);
  LV2_Worker_Status respond(std::uint32_t size, const void* data);
  void work();

  LV2_Worker_Schedule schedule_;
  const LV2_Worker_Interface* interface_ = nullptr;
  LV2_Handle instance_ = nullptr;
  ByteRing requests_{1 << 16};
  ByteRing responses_{1 << 16};
  std::unique_ptr<std::uint8_t[]> responseScratch_;
  std::vector<std::uint8_t> request_;
  std::optional<DrainThread> thread_;
};

}  // namespace tonewhirl
