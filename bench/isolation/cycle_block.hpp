// SPDX-License-Identifier: ISC
// The block the service and an instrument's child process share: one
// cycle's MIDI events at their frames, the control values taken over, and
// the audio the child renders. The parent writes the request while the
// child is idle (done == asked); the child owns the block from the moment
// `asked` moves until it sets `done` to the same number.
//
// The futex words are plain integers used through std::atomic_ref, each on
// a cache line of its own so that the two sides don't share one.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace tonewhirl::isolation {

inline constexpr std::uint32_t kMaxCycleFrames = 4096;
inline constexpr std::uint32_t kMaxCycleEvents = 1024;
inline constexpr std::uint32_t kMaxControls = 256;

struct CycleEvent {
  std::uint32_t frame;
  std::uint8_t length;
  std::uint8_t bytes[3];
};

enum class CycleCommand : std::uint32_t {
  render,   // run the instrument
  silence,  // skip the instrument and write silence: the hand-over alone
  seed,     // reseed rand(), for comparing renders bit for bit
  quit,
};

enum class ChildStatus : std::uint32_t { starting, ready, failed };

struct CycleBlock {
  alignas(64) std::uint32_t asked;   // parent: number of the cycle asked for
  alignas(64) std::uint32_t done;    // child: number of the last cycle finished
  alignas(64) std::uint32_t status;  // ChildStatus
  std::uint32_t realtime;            // child: 1 when its render thread got SCHED_FIFO

  alignas(64) CycleCommand command;
  std::uint32_t frames;
  std::uint32_t seed;
  std::uint32_t eventCount;
  std::uint32_t controlCount;
  std::uint64_t hostTime;  // of the cycle's first frame; the frames below are already computed from it
  CycleEvent events[kMaxCycleEvents];
  float controls[kMaxControls];
  // The frame each event went into run() at, as the child saw it.
  std::uint32_t delivered[kMaxCycleEvents];

  alignas(64) float left[kMaxCycleFrames];
  float right[kMaxCycleFrames];
};

static_assert(std::is_trivially_copyable_v<CycleBlock>);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

inline std::atomic_ref<std::uint32_t> word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

}  // namespace tonewhirl::isolation
