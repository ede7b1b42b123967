/*
 * A ring of four blocks between one writing and one reading thread. written_ and read_ count
 * frames and don't wrap with the ring: their difference is what waits, and their remainder by
 * heldFrames_ is the place in memory.
 */
#include "platform/audio/block_tap.hpp"

#include <algorithm>

namespace tonewhirl {

// blockFrames must not be zero, since positions are divided by it.
BlockTap::BlockTap(std::uint32_t blockFrames, Block block)
    : blockFrames_(blockFrames),
      heldFrames_(std::uint64_t{blockFrames} * kBlocksHeld),
      block_(std::move(block)),
      left_(heldFrames_),
      right_(heldFrames_),
      drainThread_(
          "Tonewhirl tap", [this] { drain(); }, DrainThread::Placement::besideWaker) {}

BlockTap::~BlockTap() {
  drainThread_.stop();
  const std::uint64_t from = read_.load();
  if (const auto rest = static_cast<std::uint32_t>(written_.load() - from)) deliver(from, rest);
}

BlockTap::Room BlockTap::reserve_rt(std::uint32_t frames) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // The acquire pairs with the release in drain(): frames counted as free here have already been
  // through the callback.
  const std::uint64_t free = heldFrames_ - (written - read_.load(std::memory_order_acquire));
  const std::uint64_t at = written % heldFrames_;
  // With 4096 frames held, 4000 written and 3000 read, a request for 512 gets 96, the stretch
  // before the end of memory.
  const auto n = static_cast<std::uint32_t>(std::min({std::uint64_t{frames}, free, heldFrames_ - at}));
  return {left_.data() + at, right_.data() + at, n};
}

void BlockTap::commit_rt(std::uint32_t frames) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  written_.store(written + frames, std::memory_order_release);
  // Wake the tap's thread once per block, not once per cycle.
  if ((written + frames) / blockFrames_ != written / blockFrames_) drainThread_.wake_rt();
}

// Blocks start at multiples of the block size, and the memory holds whole
// blocks, so every block lies in one piece.
void BlockTap::drain() {
  std::uint64_t read = read_.load(std::memory_order_relaxed);
  while (written_.load(std::memory_order_acquire) - read >= blockFrames_) {
    deliver(read, blockFrames_);
    read += blockFrames_;
    // Stored only after the callback returns; any earlier, the render thread could overwrite the
    // block being read.
    read_.store(read, std::memory_order_release);
  }
}

void BlockTap::deliver(std::uint64_t from, std::uint32_t frames) {
  const std::uint64_t at = from % heldFrames_;
  const float* channels[2] = {left_.data() + at, right_.data() + at};
  block_(channels, 2, frames);
}

}  // namespace tonewhirl
