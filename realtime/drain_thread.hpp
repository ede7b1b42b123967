// A thread that empties a queue whenever it is woken, typically by the
// render thread after writing into a wait-free ring. Waking never blocks.
// The thread sleeps in the kernel straight away: a waiting primitive that
// spins or yields first would spend that on every block.
//
// A thread that reads what its waker has just written can be kept on the
// waker's processor, where that data still sits in the cache: read from the
// other processor, a 32 KiB block cost the tap's thread 3 to 4 times as much
// CPU. The waker then also wakes it without an interrupt to another
// processor. It runs there whenever the waker sleeps, as a plain thread.
//
// Threads: wake_rt from the producer; constructor, stop and destructor from
// the owner; drain runs on the thread itself, and once more in stop().
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace tonewhirl {

class DrainThread {
 public:
  enum class Placement { anywhere, besideWaker };

  // name: what tools such as top show for the thread (15 characters at most).
  DrainThread(const char* name, std::function<void()> drain, Placement placement = Placement::anywhere)
      : drain_(std::move(drain)), placement_(placement), thread_([this, name] {
          pthread_setname_np(pthread_self(), name);
          run();
        }) {}
  ~DrainThread() { stop(); }
  DrainThread(const DrainThread&) = delete;
  DrainThread& operator=(const DrainThread&) = delete;

  // Only a wake that finds the thread asleep makes a system call.
  void wake_rt() {
    if (placement_ == Placement::besideWaker) wakerCpu_.store(sched_getcpu(), std::memory_order_relaxed);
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
      if (placement_ == Placement::besideWaker) followWaker();
      drain_();
    }
  }

  // Moves only when the waker has; a refusal (a processor outside the
  // process's set) leaves the thread where it is, which still works.
  void followWaker() {
    const int cpu = wakerCpu_.load(std::memory_order_relaxed);
    if (cpu < 0 || cpu == pinnedCpu_) return;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    pthread_setaffinity_np(pthread_self(), sizeof only, &only);
    pinnedCpu_ = cpu;
  }

  void futex(int operation, std::uint32_t value) {
    static_assert(sizeof state_ == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), operation, value, nullptr, nullptr, 0);
  }

  std::function<void()> drain_;
  const Placement placement_;
  std::atomic<int> wakerCpu_{-1};
  int pinnedCpu_ = -1;  // the thread's own
  static constexpr std::uint32_t kIdle = 0, kWoken = 1, kAsleep = 2;
  std::atomic<std::uint32_t> state_{kIdle};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
