#include "platform/audio/block_tap.hpp"

#include <algorithm>

namespace tonewhirl {

BlockTap::BlockTap(std::uint32_t blockFrames, Block block)
    : blockFrames_(blockFrames),
      block_(std::move(block)),
      ring_(std::size_t{blockFrames} * 2 * sizeof(float) * 8),
      chunk_(kChunkFrames * 2),
      left_(blockFrames),
      right_(blockFrames),
      drainThread_("Tonewhirl tap", [this] { drain(); }) {}

BlockTap::~BlockTap() {
  drainThread_.stop();
  if (filled_ == 0) return;
  const float* channels[2] = {left_.data(), right_.data()};
  block_(channels, 2, filled_);
}

void BlockTap::push_rt(const float* interleaved, std::uint32_t frames) {
  ring_.write(interleaved, static_cast<std::uint32_t>(frames * 2 * sizeof(float)));
  // Wake the tap's thread once per block, not once per cycle.
  unannouncedFrames_ += frames;
  if (unannouncedFrames_ < blockFrames_) return;
  unannouncedFrames_ = 0;
  drainThread_.wake_rt();
}

void BlockTap::drain() {
  while (const std::uint32_t bytes =
             ring_.read(chunk_.data(), static_cast<std::uint32_t>(chunk_.size() * sizeof(float)))) {
    take(chunk_.data(), bytes / (2 * sizeof(float)));
  }
}

void BlockTap::take(const float* interleaved, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    left_[filled_] = interleaved[2 * i];
    right_[filled_] = interleaved[2 * i + 1];
    if (++filled_ == blockFrames_) {
      const float* channels[2] = {left_.data(), right_.data()};
      block_(channels, 2, blockFrames_);
      filled_ = 0;
    }
  }
}

}  // namespace tonewhirl
