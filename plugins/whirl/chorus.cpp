// SPDX-License-Identifier: ISC
#include "chorus.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewhirl::whirl {
namespace {

// Adds a swaying delayed copy to each side of a stereo block, in place. One phase drives both
// sides, as sine on the left and cosine on the right, and carries on from block to block until
// reset() clears it with the delay lines. Buffer lengths are fixed from the sample rate at
// construction, so process() only moves positions within them.
constexpr double kRateHz = 0.3;
constexpr double kBaseDelaySeconds = 0.009;
constexpr double kSwaySeconds = 0.0025;
constexpr float kDry = 0.85f;
constexpr float kWet = 0.4f;

std::uint32_t lineLength(double rate) {
  // The extra slots leave room for the older neighbour that push() blends in at the longest delay,
  // about 552 samples at 48 kHz.
  return static_cast<std::uint32_t>(std::ceil((kBaseDelaySeconds + kSwaySeconds) * rate)) + 2;
}

}  // namespace

Chorus::Chorus(double rate)
    : left_(lineLength(rate)),
      right_(lineLength(rate)),
      lfoStep_(2.0 * std::numbers::pi * kRateHz / rate),
      baseDelay_(static_cast<float>(kBaseDelaySeconds * rate)),
      sway_(static_cast<float>(kSwaySeconds * rate)) {}

void Chorus::reset() {
  left_.reset();
  right_.reset();
  lfoPhase_ = 0.0;
}

void Chorus::process(float* left, float* right, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float swayLeft = sway_ * static_cast<float>(std::sin(lfoPhase_));
    const float swayRight = sway_ * static_cast<float>(std::cos(lfoPhase_));
    lfoPhase_ = std::fmod(lfoPhase_ + lfoStep_, 2.0 * std::numbers::pi);
    left[i] = kDry * left[i] + kWet * left_.push(left[i], baseDelay_ + swayLeft);
    right[i] = kDry * right[i] + kWet * right_.push(right[i], baseDelay_ + swayRight);
  }
}

void Chorus::Line::reset() {
  std::fill(samples_.begin(), samples_.end(), 0.0f);
  write_ = 0;
}

float Chorus::Line::push(float in, float delay) {
  const auto length = static_cast<std::uint32_t>(samples_.size());
  samples_[write_] = in;
  const auto whole = static_cast<std::uint32_t>(delay);
  const float fraction = delay - static_cast<float>(whole);
  // Adding length first keeps the unsigned subtraction from wrapping. A delay of 432.25 blends
  // three quarters of the sample 432 back with a quarter of the one before it.
  const std::uint32_t newer = (write_ + length - whole) % length;
  const std::uint32_t older = (newer + length - 1) % length;
  write_ = (write_ + 1) % length;
  return samples_[newer] + fraction * (samples_[older] - samples_[newer]);
}

}  // namespace tonewhirl::whirl
