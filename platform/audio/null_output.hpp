// SPDX-License-Identifier: ISC
// An output clocked by a thread of its own, for machines without a sound
// server: the render thread runs one cycle every period, on time, and the
// sound goes nowhere (or into a recording). A cycle found more than two
// periods late (the process was stopped, the machine suspended) is an
// xrun: the clock starts again from now, skipping the time lost.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/audio/jack_server_watch.hpp"
#include "platform/audio/output_device.hpp"
#include "platform/audio/xrun_counter.hpp"

namespace tonewhirl {

class NullOutput final : public OutputDevice {
 public:
  static constexpr double kSampleRate = 48000;
  static constexpr std::uint32_t kPeriodFrames = 256;

  // watchForJack: report a JACK server that starts answering as a change,
  // so that the next engine plays there.
  explicit NullOutput(bool watchForJack = false) : watchForJack_(watchForJack) {}
  ~NullOutput() override;

  double sampleRate() const override { return kSampleRate; }
  // The cycle rendered now plays one period later.
  double latencySeconds() const override { return kPeriodFrames / kSampleRate; }
  void start(RenderCallback render) override;
  void stop() override;
  bool isRunning() const override { return running_.load(); }
  void onConfigurationChange(std::function<void()> handler) override { changed_ = std::move(handler); }

 private:
  void run(const RenderCallback& render);

  bool watchForJack_;
  std::function<void()> changed_;
  XrunCounter xruns_{"null"};
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::unique_ptr<JackServerWatch> jackWatch_;  // last: ends first
};

}  // namespace tonewhirl
