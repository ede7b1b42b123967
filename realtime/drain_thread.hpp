// A thread that empties a queue whenever it is woken, typically by the
// render thread after writing into a wait-free ring. Waking never blocks.
//
// Threads: wake_rt from the producer; constructor, stop and destructor from
// the owner; drain runs on the thread itself, and once more in stop().
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <semaphore>
#include <thread>

namespace tonewhirl {

class DrainThread {
 public:
  // name: what tools such as top show for the thread (15 characters at most).
  DrainThread(const char* name, std::function<void()> drain)
      : drain_(std::move(drain)), thread_([this, name] {
          pthread_setname_np(pthread_self(), name);
          run();
        }) {}
  ~DrainThread() { stop(); }
  DrainThread(const DrainThread&) = delete;
  DrainThread& operator=(const DrainThread&) = delete;

  void wake_rt() { wake_.release(); }

  // Ends the thread, then drains what is left on the caller's thread.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake_.release();
    thread_.join();
    drain_();
  }

 private:
  void run() {
    for (;;) {
      wake_.acquire();
      if (stopping_.load()) return;
      drain_();
    }
  }

  std::function<void()> drain_;
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
