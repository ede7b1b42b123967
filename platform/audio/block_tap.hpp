// Hands stereo audio from the render thread to a thread of its own, in
// blocks of a fixed size. The render thread writes straight into the tap's
// memory and never waits: audio that finds no room is dropped. Blocks go to
// the callback where they lie, without a copy. The tap's thread runs on the
// render thread's processor, which has the blocks in its cache.
//
// Threads: reserve_rt and commit_rt on the render thread; constructor and
// destructor on the main thread, after the render thread has stopped. The
// block callback runs on the tap's own thread, and once more in the
// destructor with what is left (a shorter block).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "realtime/drain_thread.hpp"

namespace tonewhirl {

class BlockTap {
 public:
  using Block = std::function<void(const float* const* channels, std::uint32_t channelCount, std::uint32_t frames)>;

  BlockTap(std::uint32_t blockFrames, Block block);
  ~BlockTap();
  BlockTap(const BlockTap&) = delete;
  BlockTap& operator=(const BlockTap&) = delete;

  // Where the next frames go: one stretch of at most `frames` frames per
  // channel, shorter at the end of the tap's memory, empty while the tap's
  // thread is behind.
  struct Room {
    float* left;
    float* right;
    std::uint32_t frames;
  };
  Room reserve_rt(std::uint32_t frames);
  // Hands over the first `frames` frames of the room just reserved.
  void commit_rt(std::uint32_t frames);

 private:
  // Blocks the render thread may run ahead of the tap's thread.
  static constexpr std::uint32_t kBlocksHeld = 4;

  void drain();
  void deliver(std::uint64_t from, std::uint32_t frames);

  const std::uint32_t blockFrames_;
  const std::uint64_t heldFrames_;
  Block block_;
  std::vector<float> left_, right_;
  alignas(64) std::atomic<std::uint64_t> written_{0};  // frames ever committed
  alignas(64) std::atomic<std::uint64_t> read_{0};     // frames ever delivered, whole blocks but the last
  DrainThread drainThread_;
};

}  // namespace tonewhirl
