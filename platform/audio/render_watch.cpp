#include "platform/audio/render_watch.hpp"

#include <pthread.h>

#include "platform/clock/host_clock.hpp"

namespace tonewhirl {

RenderWatch::RenderWatch(const std::atomic<std::uint64_t>& renderBegan, std::chrono::nanoseconds limit,
                         std::function<void()> stalled)
    : renderBegan_(renderBegan),
      limitNs_(static_cast<std::uint64_t>(limit.count())),
      stalled_(std::move(stalled)),
      thread_([this] {
        pthread_setname_np(pthread_self(), "Tonewhirl watch");
        watch();
      }) {}

RenderWatch::~RenderWatch() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// A render under way passes the limit that long after it began; one still
// to come, no sooner than that long from now.
void RenderWatch::watch() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    const std::uint64_t began = renderBegan_.load(std::memory_order_acquire);
    const std::uint64_t now = hostTimeNow();  // read after began: never before it
    if (began != 0 && now - began > limitNs_) break;
    const std::chrono::nanoseconds due((began != 0 ? began : now) + limitNs_ - now + 1'000'000);
    if (wake_.wait_for(guard, due, [this] { return stopping_; })) return;
  }
  guard.unlock();
  stalled_();
}

}  // namespace tonewhirl
