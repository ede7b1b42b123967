// Watches an engine's renders from a thread of its own: a render that has
// not returned within the limit is told, once. The thread wakes when a
// render could first pass the limit, so a stall is told at the limit and,
// while all is well, the thread wakes about once a limit. A main loop that
// is busy or waits delays nothing.
//
// Threads: constructor and destructor on the engine's owner; stalled runs on
// the watch's own thread, which ends after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tonewhirl {

class RenderWatch {
 public:
  // renderBegan: the host time at which the render under way began, 0
  // between renders.
  RenderWatch(const std::atomic<std::uint64_t>& renderBegan, std::chrono::nanoseconds limit,
              std::function<void()> stalled);
  ~RenderWatch();
  RenderWatch(const RenderWatch&) = delete;
  RenderWatch& operator=(const RenderWatch&) = delete;

 private:
  void watch();

  const std::atomic<std::uint64_t>& renderBegan_;
  const std::uint64_t limitNs_;
  std::function<void()> stalled_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
