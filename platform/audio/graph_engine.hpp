// SPDX-License-Identifier: ISC
// Our audio engine: instrument node -> main mixer (volume) -> output device,
// with a meter tap on the instrument's output and, when asked, a recording
// of the final mix. Built afresh for every rebuild.
//
// Threads: the AudioEngine operations on the main thread; the render, and
// with it the meter tap, on the output's render thread; the recording and
// the render watch on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/output_device.hpp"
#include "platform/loop/looking_thread.hpp"
#include "platform/loop/main_queue.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

class GraphEngine final : public AudioEngine {
 public:
  // A render running this long is stuck: cycles last milliseconds.
  static constexpr std::chrono::seconds kRenderStallLimit{2};

  // mixRecorder, when given, receives the final mix; renderBegan, when
  // given, is where the render under way says when it began.
  GraphEngine(std::unique_ptr<OutputDevice> output, MainQueue& mainQueue, std::shared_ptr<MixSink> mixRecorder,
              std::atomic<std::uint64_t>* renderBegan = nullptr);
  ~GraphEngine() override;

  void attach(InstrumentUnit& unit) override { attached_ = &unit; }
  void detach(InstrumentUnit& unit) override;
  bool isAttached(const InstrumentUnit& unit) const override { return attached_ == &unit; }
  void connectToMainMixer(InstrumentUnit& unit, std::optional<double> formatSampleRate) override;
  bool canMakeStandardFormat(double sampleRate) const override;
  void setMainMixerVolume(float volume) override { volume_.store(volume, std::memory_order_relaxed); }
  double outputSampleRate() const override { return output_->sampleRate(); }
  std::optional<std::vector<std::uint32_t>> outputDeviceNumbers() override { return output_->deviceNumbers(); }
  std::optional<std::string> outputDeviceUID(std::uint32_t device) const override { return output_->deviceUID(device); }
  std::optional<std::string> outputDeviceName(std::uint32_t device) const override {
    return output_->deviceName(device);
  }
  void setOutputDevice(std::uint32_t device) override { output_->setDevice(device); }
  void watchForOutputDevice(const std::string& uid) override { output_->watchForDevice(uid); }
  std::optional<std::uint32_t> outputChannelCount() const override { return output_->channelCount(); }
  int setOutputChannelMap(const std::vector<std::int32_t>& map) override { return output_->setChannelMap(map); }
  double outputPresentationLatencySeconds() const override { return output_->latencySeconds(); }
  void installTap(InstrumentUnit& unit, std::uint32_t bufferFrames, std::shared_ptr<PeakMeter> meter) override;
  void removeTap(InstrumentUnit& unit) override;
  void prepare() override {}
  void start() override;
  void stop() override;
  bool isRunning() const override { return output_->isRunning(); }
  std::int64_t observeConfigurationChange(std::function<void()> handler) override;
  void removeConfigurationObserver(std::int64_t handle) override;
  void onLatencyChange(std::function<void()> handler) override { *latencyHandler_ = std::move(handler); }
  void onRenderStall(std::function<void()> handler) override;

 private:
  struct MeterTap {
    std::shared_ptr<PeakMeter> meter;
    std::uint32_t blockFrames;
  };
  // The block the render thread is metering: the render thread's, and the
  // main thread's once the render thread has stopped.
  struct MeterBlock {
    std::atomic<const MeterTap*> tap{nullptr};
    std::atomic<float> peak{0};
    std::atomic<std::uint32_t> frames{0};
  };

  void render_rt(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right);
  void mix_rt(float* left, float* right, std::uint32_t frames, bool mono);
  void meterInto_rt(const MeterTap* tap);
  void refreshLatency();
  std::optional<std::chrono::nanoseconds> lookAtTheRender();
  bool renderEnds();
  void tellStall();

  std::unique_ptr<OutputDevice> output_;
  MainQueue& mainQueue_;
  std::shared_ptr<MixSink> mixRecorder_;
  InstrumentUnit* attached_ = nullptr;
  std::atomic<InstrumentUnit*> connected_{nullptr};
  std::atomic<float> volume_{1.0f};
  std::atomic<std::uint64_t> latencyNs_{0};
  std::unique_ptr<MeterTap> tap_;
  std::atomic<const MeterTap*> activeTap_{nullptr};
  // Taps removed while rendering; they go once the render thread has stopped.
  std::vector<std::unique_ptr<MeterTap>> retiredTaps_;
  MeterBlock block_;
  std::shared_ptr<std::map<std::int64_t, std::function<void()>>> changeHandlers_;
  std::int64_t lastHandle_ = 0;
  std::shared_ptr<std::function<void()>> latencyHandler_;
  // Host time at which the render running now began; 0 between renders.
  std::atomic<std::uint64_t> ownRenderBegan_{0};
  std::atomic<std::uint64_t>& renderBegan_;
  std::function<void()> stallHandler_;
  std::atomic<bool> stalled_{false};  // found by the watch or by a stop
  bool stallTold_ = false;
  std::shared_ptr<std::atomic<bool>> alive_;
  // Last, so that it goes first: it reads the render's start. A thread of
  // its own, not the main loop: it wakes for less, and a busy or waiting
  // main loop puts nothing off.
  std::optional<LookingThread> renderWatch_;
};

}  // namespace tonewhirl
