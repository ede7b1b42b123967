// SPDX-License-Identifier: ISC
#include "platform/lv2/instrument_thread.hpp"

#include <semaphore>

#include "platform/loop/serial_queue.hpp"

namespace tonewhirl::instrument_thread {
namespace {

SerialQueue& queue() {
  // Never destroyed: instruments' exit-time cleanup may still need it.
  static auto* const thread = new SerialQueue("Tonewhirl.SoundHost.instruments");
  return *thread;
}

}  // namespace

void post(std::function<void()> work) { queue().async(std::move(work)); }

void runAndWait(const std::function<void()>& work) {
  // Queueing from that thread would deadlock: it would wait for work only it can run.
  if (queue().isCurrent()) {
    work();
    return;
  }
  std::binary_semaphore done{0};
  queue().async([&] {
    work();
    done.release();
  });
  done.acquire();
}

}  // namespace tonewhirl::instrument_thread
