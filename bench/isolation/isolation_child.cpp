// SPDX-License-Identifier: ISC
// The child side: maps the block it is given, loads one instrument and
// renders a cycle each time the parent asks, until told to quit.
//
//   isolation_child [--no-fifo] BLOCK_FD futex LV2_PATH URI
//   isolation_child [--no-fifo] BLOCK_FD eventfd LV2_PATH URI TO_CHILD_FD TO_PARENT_FD
//
// URI "-" loads nothing: the child only answers, for the cost of a bare
// process. Exits 0 after a quit, 1 when the instrument can't be loaded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/isolation/handover.hpp"
#include "bench/isolation/instrument_runner.hpp"
#include "realtime/denormals.hpp"

namespace tonewhirl::isolation {
namespace {

constexpr double kSampleRate = 48000;

// Waits for the parent's next cycle; returns its number.
std::uint32_t awaitCycle(CycleBlock& block, std::uint32_t last, int toChild) {
  for (;;) {
    const std::uint32_t asked = word(block.asked).load(std::memory_order_acquire);
    if (asked != last) return asked;
    if (toChild < 0) {
      futexWait(block.asked, last, nullptr);
    } else {
      std::uint64_t count;
      if (::read(toChild, &count, sizeof count) < 0 && errno != EINTR) std::exit(1);
    }
  }
}

void finishCycle(CycleBlock& block, std::uint32_t cycle, int toParent) {
  word(block.done).store(cycle, std::memory_order_release);
  if (toParent < 0) {
    futexWake(block.done);
  } else {
    const std::uint64_t one = 1;
    if (::write(toParent, &one, sizeof one) < 0) std::exit(1);
  }
}

int run(int argc, char** argv) {
  const bool fifo = !(argc > 1 && std::strcmp(argv[1], "--no-fifo") == 0);
  if (!fifo) --argc, ++argv;
  const bool useEventfd = argc >= 7 && std::strcmp(argv[2], "eventfd") == 0;
  if (argc < 5 || (!useEventfd && std::strcmp(argv[2], "futex") != 0)) {
    std::fprintf(stderr,
                 "usage: isolation_child [--no-fifo] BLOCK_FD futex|eventfd LV2_PATH URI [TO_CHILD_FD TO_PARENT_FD]\n");
    return 2;
  }
  const Fd blockFd(std::atoi(argv[1]));
  const Fd toChild(useEventfd ? std::atoi(argv[5]) : -1), toParent(useEventfd ? std::atoi(argv[6]) : -1);
  const BlockMapping mapping(blockFd.get());
  CycleBlock& block = mapping.block();

  flushDenormalsToZero_rt();  // this thread renders every cycle
  std::unique_ptr<InstrumentRunner> runner;
  const std::string uri = argv[4];
  try {
    if (uri != "-") runner = std::make_unique<InstrumentRunner>(argv[3], uri, kSampleRate, kMaxCycleFrames);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "isolation_child: %s\n", e.what());
    word(block.status).store(static_cast<std::uint32_t>(ChildStatus::failed), std::memory_order_release);
    futexWake(block.status);
    return 1;
  }
  // Loading is no real-time work; rendering is.
  block.realtime = fifo && tryRealtimePriority() ? 1 : 0;
  word(block.status).store(static_cast<std::uint32_t>(ChildStatus::ready), std::memory_order_release);
  futexWake(block.status);

  for (std::uint32_t last = word(block.done).load(std::memory_order_relaxed);;) {
    last = awaitCycle(block, last, toChild.get());
    const CycleCommand command = block.command;
    if (command == CycleCommand::seed) {
      std::srand(block.seed);
    } else if (runner && command != CycleCommand::quit) {
      runner->render(block);
    } else if (command != CycleCommand::quit) {
      const std::uint32_t frames = std::min(block.frames, kMaxCycleFrames);
      std::memset(block.left, 0, frames * sizeof(float));
      std::memset(block.right, 0, frames * sizeof(float));
    }
    finishCycle(block, last, toParent.get());
    if (command == CycleCommand::quit) return 0;
  }
}

}  // namespace
}  // namespace tonewhirl::isolation

int main(int argc, char** argv) {
  try {
    return tonewhirl::isolation::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "isolation_child: %s\n", e.what());
    return 1;
  }
}
