// SPDX-License-Identifier: ISC
#include "rack/status_board.hpp"

namespace tonewhirl {

// Passes a whole status between threads by copying it under one lock, so no read mixes two
// publications.
void StatusBoard::publish(const SoundHostStatus& owned) {
  std::lock_guard<std::mutex> guard(lock_);
  published_ = owned;
}

SoundHostStatus StatusBoard::read() const {
  std::lock_guard<std::mutex> guard(lock_);
  return published_;
}

}  // namespace tonewhirl
