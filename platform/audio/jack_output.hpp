// Output through a JACK server (jackd2, or PipeWire's JACK). Our two ports
// play on the system's physical playback ports.
//
// Threads: main thread, except the render callback (JACK's process thread)
// and change notices (JACK's notification thread).
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/audio/output_device.hpp"

namespace tonewhirl {

class JackOutput final : public OutputDevice {
 public:
  // Opens a client when a server runs; without one, start() fails.
  explicit JackOutput(const std::string& clientName);
  ~JackOutput() override;
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  bool connected() const { return client_ != nullptr; }
  double sampleRate() const override;
  double latencySeconds() const override;
  void start(RenderCallback render) override;
  void stop() override;
  bool isRunning() const override { return active_.load() && !serverGone_.load(); }
  void onConfigurationChange(std::function<void()> handler) override { changed_ = std::move(handler); }

 private:
  static int process(jack_nframes_t frames, void* self);
  static void shutdown(void* self);
  static int sampleRateChanged(jack_nframes_t, void* self);
  static int bufferSizeChanged(jack_nframes_t, void* self);
  static void portRegistered(jack_port_id_t port, int registered, void* self);
  void notifyChange();
  void connectToPlayback();
  std::uint64_t cycleHostTime_rt() const;

  jack_client_t* client_ = nullptr;
  jack_status_t openStatus_{};
  jack_port_t* ports_[2] = {nullptr, nullptr};
  RenderCallback render_;
  std::function<void()> changed_;
  std::atomic<jack_nframes_t> openRate_{0};
  std::atomic<jack_nframes_t> openBufferFrames_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> serverGone_{false};
};

}  // namespace tonewhirl
