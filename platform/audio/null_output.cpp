// SPDX-License-Identifier: ISC
#include "platform/audio/null_output.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <vector>

#include "platform/clock/host_clock.hpp"

namespace tonewhirl {
namespace {

timespec toTimespec(std::uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

// Real-time priority when the system grants it; a plain thread otherwise.
void tryRealtimePriority() {
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

NullOutput::~NullOutput() { stop(); }

void NullOutput::start(RenderCallback render) {
  if (running_.exchange(true)) return;
  if (watchForJack_ && changed_) jackWatch_ = std::make_unique<JackServerWatch>(changed_);
  thread_ = std::thread([this, render = std::move(render)] { run(render); });
}

void NullOutput::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void NullOutput::run(const RenderCallback& render) {
  tryRealtimePriority();
  std::vector<float> left(kPeriodFrames), right(kPeriodFrames);
  constexpr auto kRate = static_cast<std::uint64_t>(kSampleRate);
  constexpr std::uint64_t kLateLimitNs = 2 * kPeriodFrames * 1000000000ull / kRate;
  std::uint64_t start = hostTimeNow();
  for (std::uint64_t cycle = 0; running_.load(std::memory_order_relaxed); ++cycle) {
    // Cycle times come from the frame count, so they never drift.
    std::uint64_t due = start + cycle * kPeriodFrames * 1000000000ull / kRate;
    // Rendering a backlog at full speed would only play late what was due
    // long ago; starting again from now keeps the cycles' host times true.
    if (const std::uint64_t now = hostTimeNow(); now > due + kLateLimitNs) {
      xruns_.count();
      start = due = now;
      cycle = 0;
    }
    const timespec wake = toTimespec(due);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    render(due, kPeriodFrames, left.data(), right.data());
  }
}

}  // namespace tonewhirl
