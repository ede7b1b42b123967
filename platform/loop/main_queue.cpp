// SPDX-License-Identifier: ISC
#include "platform/loop/main_queue.hpp"

#include <exception>
#include <memory>
#include <semaphore>

#include "platform/loop/idle_work.hpp"

namespace tonewhirl {

// The default context is the one the main thread runs.
void GlibMainQueue::async(std::function<void()> work) { attachWork(nullptr, std::move(work)); }

void GlibMainQueue::after(std::chrono::milliseconds delay, std::function<void()> work) {
  attachWork(nullptr, std::move(work), delay);
}

void GlibMainQueue::sync(const std::function<void()>& work) {
  // Shared with the closure, so that the main thread still holds it while
  // it wakes the caller: the caller wakes once and finds the work done.
  struct Handoff {
    std::binary_semaphore done{0};
    std::exception_ptr failure;
  };
  auto handoff = std::make_shared<Handoff>();
  async([handoff, &work] {
    try {
      work();
    } catch (...) {
      handoff->failure = std::current_exception();
    }
    handoff->done.release();
  });
  handoff->done.acquire();
  if (handoff->failure) std::rethrow_exception(handoff->failure);
}

}  // namespace tonewhirl
