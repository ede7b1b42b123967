// Hands stereo audio from the render thread to a thread of its own, in
// blocks of a fixed size. The render thread only copies into a wait-free
// ring and never waits: audio that finds the ring full is dropped.
//
// Threads: push_rt on the render thread; constructor and destructor on the
// main thread, after the render thread has stopped pushing. The block
// callback runs on the tap's own thread, and once more in the destructor
// with what is left (a shorter block).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "realtime/byte_ring.hpp"
#include "realtime/drain_thread.hpp"

namespace tonewhirl {

class BlockTap {
 public:
  using Block = std::function<void(const float* const* channels, std::uint32_t channelCount, std::uint32_t frames)>;

  BlockTap(std::uint32_t blockFrames, Block block);
  ~BlockTap();
  BlockTap(const BlockTap&) = delete;
  BlockTap& operator=(const BlockTap&) = delete;

  // At most kChunkFrames frames at a time, left and right interleaved.
  static constexpr std::uint32_t kChunkFrames = 512;
  void push_rt(const float* interleaved, std::uint32_t frames);

 private:
  void drain();
  void take(const float* interleaved, std::uint32_t frames);

  const std::uint32_t blockFrames_;
  Block block_;
  ByteRing ring_;
  std::vector<float> chunk_;
  std::vector<float> left_, right_;
  std::uint32_t filled_ = 0;             // tap thread
  std::uint32_t unannouncedFrames_ = 0;  // render thread
  DrainThread drainThread_;
};

}  // namespace tonewhirl
