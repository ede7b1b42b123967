// An output clocked by a thread of its own, for machines without a sound
// server: the render thread runs one cycle every period, on time, and the
// sound goes nowhere (or into a recording).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/audio/output_device.hpp"

namespace tonewhirl {

class NullOutput final : public OutputDevice {
 public:
  static constexpr double kSampleRate = 48000;
  static constexpr std::uint32_t kPeriodFrames = 256;

  NullOutput() = default;
  ~NullOutput() override;

  double sampleRate() const override { return kSampleRate; }
  // The cycle rendered now plays one period later.
  double latencySeconds() const override { return kPeriodFrames / kSampleRate; }
  void start(RenderCallback render) override;
  void stop() override;
  bool isRunning() const override { return running_.load(); }
  void onConfigurationChange(std::function<void()>) override {}  // nothing about it ever changes

 private:
  void run(RenderCallback render);

  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace tonewhirl
