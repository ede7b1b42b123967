// SPDX-License-Identifier: ISC
// An output driven by its owner instead of a clock: each call to render()
// is one cycle. For rendering offline, faster or slower than real time.
//
// Threads: render() on the owner's thread, which then is the render thread.
#pragma once

#include <vector>

#include "platform/audio/output_device.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

class OfflineOutput final : public OutputDevice {
 public:
  explicit OfflineOutput(double sampleRate = 48000, double latencySeconds = 0)
      : sampleRate_(sampleRate), latency_(latencySeconds), left_(kMaxRenderFrames), right_(kMaxRenderFrames) {}

  double sampleRate() const override { return sampleRate_; }
  double latencySeconds() const override { return latency_; }
  void start(RenderCallback render) override { render_ = std::move(render); }
  void stop() override { render_ = nullptr; }
  bool isRunning() const override { return render_ != nullptr; }
  void onConfigurationChange(std::function<void()>) override {}

  // One cycle of frames (at most kMaxRenderFrames) at hostTime.
  void render(std::uint64_t hostTime, std::uint32_t frames) {
    if (render_) render_(hostTime, frames, left_.data(), right_.data());
  }
  const float* left() const { return left_.data(); }
  const float* right() const { return right_.data(); }

 private:
  double sampleRate_;
  double latency_;
  RenderCallback render_;
  std::vector<float> left_, right_;
};

}  // namespace tonewhirl
