// SPDX-License-Identifier: ISC
// A thread that empties a queue whenever it is woken, typically by the
// render thread after writing into a wait-free ring. Waking never blocks.
// The thread sleeps in the kernel straight away: a waiting primitive that
// spins or yields first would spend that on every block.
//
// Threads: wake_rt from the producer; constructor, stop and destructor from
// the owner; drain runs on the thread itself, and once more in stop().
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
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

  // Only a wake that finds the thread asleep makes a system call.
  void wake_rt() {
    if (state_.exchange(kWoken, std::memory_order_release) == kAsleep) futex(FUTEX_WAKE_PRIVATE, kWoken);
  }

  // Ends the thread, then drains what is left on the caller's thread.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake_rt();
    thread_.join();
    drain_();
  }

 private:
  void run() {
    for (;;) {
      while (state_.exchange(kIdle, std::memory_order_acquire) != kWoken) {
        std::uint32_t idle = kIdle;
        if (state_.compare_exchange_strong(idle, kAsleep)) futex(FUTEX_WAIT_PRIVATE, kAsleep);
      }
      if (stopping_.load()) return;
      drain_();
    }
  }

  void futex(int operation, std::uint32_t value) {
    static_assert(sizeof state_ == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), operation, value, nullptr, nullptr, 0);
  }

  std::function<void()> drain_;
  static constexpr std::uint32_t kIdle = 0, kWoken = 1, kAsleep = 2;
  std::atomic<std::uint32_t> state_{kIdle};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
