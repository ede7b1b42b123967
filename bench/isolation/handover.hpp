// SPDX-License-Identifier: ISC
// What both sides of the hand-over use: owned file descriptors and
// mappings, the futex calls on the shared block, and real-time priority.
// Header-only, so the child links nothing but the runner.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/isolation/cycle_block.hpp"

namespace tonewhirl::isolation {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The CycleBlock mapped from a memfd, shared with the other process.
class BlockMapping {
 public:
  explicit BlockMapping(int fd) {
    void* p = ::mmap(nullptr, sizeof(CycleBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    block_ = static_cast<CycleBlock*>(p);
  }
  BlockMapping(const BlockMapping&) = delete;
  BlockMapping& operator=(const BlockMapping&) = delete;
  ~BlockMapping() { ::munmap(block_, sizeof(CycleBlock)); }
  CycleBlock& block() const { return *block_; }

 private:
  CycleBlock* block_;
};

inline std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline timespec toTimespec(std::uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

// Shared, not private, futexes: the word lives in memory two processes map.
// Sleeps while *word == expected, until woken or the absolute
// CLOCK_MONOTONIC deadline (none for nullptr) passes.
inline void futexWait(std::uint32_t& word, std::uint32_t expected, const timespec* deadline) {
  ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void futexWake(std::uint32_t& word) { ::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// As the service's null output does: SCHED_FIFO 10 when the system grants
// it. Returns whether it did.
inline bool tryRealtimePriority() {
  sched_param param{};
  param.sched_priority = 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace tonewhirl::isolation
