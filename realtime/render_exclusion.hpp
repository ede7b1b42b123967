// SPDX-License-Identifier: ISC
// Keeps the render thread's work and a main-thread operation that must not
// run beside it apart, without the render thread ever waiting: a render
// that finds the operation going on is skipped, and the operation waits
// out a render in progress (at most one cycle).
//
// Threads: tryEnter_rt and leave_rt on the render thread; hold and release
// on one other thread.
#pragma once

#include <atomic>
#include <thread>

namespace tonewhirl {

class RenderExclusion {
 public:
  // True when the render may go ahead; it then calls leave_rt.
  bool tryEnter_rt() {
    State expected = State::idle;
    return state_.compare_exchange_strong(expected, State::rendering, std::memory_order_acquire);
  }
  void leave_rt() { state_.store(State::idle, std::memory_order_release); }

  // Returns once no render runs, and keeps renders out until release.
  void hold() {
    for (State expected = State::idle; !state_.compare_exchange_weak(expected, State::held, std::memory_order_acquire);
         expected = State::idle) {
      std::this_thread::yield();
    }
  }
  void release() { state_.store(State::idle, std::memory_order_release); }

  // Holds renders off for its own lifetime when asked to.
  class Hold {
   public:
    Hold(RenderExclusion& exclusion, bool active) : exclusion_(active ? &exclusion : nullptr) {
      if (exclusion_) exclusion_->hold();
    }
    ~Hold() {
      if (exclusion_) exclusion_->release();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RenderExclusion* exclusion_;
  };

 private:
  enum class State { idle, rendering, held };
  std::atomic<State> state_{State::idle};
};

}  // namespace tonewhirl
