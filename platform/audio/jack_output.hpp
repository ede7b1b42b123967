// SPDX-License-Identifier: ISC
// Output through a JACK server (jackd2, or PipeWire's JACK). Our two ports
// play on the system's physical playback ports, or on a device: another
// client that owns audio input ports (a bridge, a sink, a recorder), named
// by its client name, its channels being those ports in their order.
//
// Threads: main thread, except the render callback (JACK's process thread)
// and change notices (JACK's notification thread).
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/jack_clock.hpp"
#include "platform/audio/jack_devices.hpp"
#include "platform/audio/jack_server_watch.hpp"
#include "platform/audio/output_device.hpp"
#include "platform/audio/xrun_counter.hpp"

namespace tonewhirl {

class JackOutput final : public OutputDevice {
 public:
  // Opens a client when a server runs; without one, start() fails.
  explicit JackOutput(const std::string& clientName);
  ~JackOutput() override;
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  bool connected() const { return client_ != nullptr; }
  // The rate of the server that one of our clients is connected to now,
  // read through that client; nothing when none is. Any thread.
  static std::optional<double> connectedServerRate();
  double sampleRate() const override;
  double latencySeconds() const override;
  void start(RenderCallback render) override;
  void stop() override;
  bool isRunning() const override { return active_.load() && !serverGone_.load(); }
  void onConfigurationChange(std::function<void()> handler) override { changed_ = std::move(handler); }
  void onLatencyChange(std::function<void()> handler) override { latencyChanged_ = std::move(handler); }
  std::optional<std::vector<std::uint32_t>> deviceNumbers() override;
  std::optional<std::string> deviceUID(std::uint32_t device) const override;
  std::optional<std::string> deviceName(std::uint32_t device) const override;
  void setDevice(std::uint32_t device) override;
  void watchForDevice(const std::string& uid) override { watched_ = uid; }
  std::uint32_t channelCount() const override { return static_cast<std::uint32_t>(playbackPorts().size()); }
  int setChannelMap(const std::vector<std::int32_t>& map) override;

 private:
  static int process(jack_nframes_t frames, void* self);
  static void shutdown(void* self);
  static int sampleRateChanged(jack_nframes_t, void* self);
  static int bufferSizeChanged(jack_nframes_t, void* self);
  static void portRegistered(jack_port_id_t port, int registered, void* self);
  static void clientRegistered(const char* name, int registered, void* self);
  static void latencyChanged(jack_latency_callback_mode_t mode, void* self);
  static int xrun(void* self);
  void notifyChange();
  void connectToPlayback();
  // The input ports of the device played on, in order.
  std::vector<std::string> playbackPorts() const;
  std::uint64_t cycleHostTime_rt();

  jack_client_t* client_ = nullptr;
  jack_status_t openStatus_{};
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::vector<JackDevice> devices_;     // as last listed
  std::optional<std::string> device_;   // none: the physical playback ports
  std::optional<std::string> watched_;  // a device wanted but not there
  std::vector<std::int32_t> channelMap_;
  RenderCallback render_;
  std::function<void()> changed_;
  std::function<void()> latencyChanged_;
  std::atomic<jack_nframes_t> openRate_{0};
  std::atomic<jack_nframes_t> openBufferFrames_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> serverGone_{false};
  XrunCounter xruns_{"JACK"};
  JackClock clock_;  // process thread
  // While no server answers: reports one that does as a change. Last, so
  // that it ends before anything it reports through.
  std::unique_ptr<JackServerWatch> serverWatch_;
};

}  // namespace tonewhirl
