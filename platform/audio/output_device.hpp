// SPDX-License-Identifier: ISC
// Where the engine's final mix goes: a JACK client or the null output.
//
// Threads: everything on the main thread, except that the render callback
// runs on the device's render thread and the change handler on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewhirl {

class OutputDevice {
 public:
  // hostTime: host clock time (ns, CLOCK_MONOTONIC) of the cycle; its frame
  // 0 plays latencySeconds() later.
  using RenderCallback = std::function<void(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right)>;

  virtual ~OutputDevice() = default;
  virtual double sampleRate() const = 0;
  virtual double latencySeconds() const = 0;
  // Throws EngineStartError.
  virtual void start(RenderCallback render) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // The device changed under us (ports, rate, buffer size, server gone).
  virtual void onConfigurationChange(std::function<void()> handler) = 0;
  // The latency to the device changed while playing. An output whose
  // latency is fixed never calls it.
  virtual void onLatencyChange(std::function<void()> /*handler*/) {}  // NOLINT(performance-unnecessary-value-param)

  // Devices this output can play on instead of its default one, numbered
  // from 1 in the order listed; nothing when they can't be listed. An
  // output without a choice lists none.
  virtual std::optional<std::vector<std::uint32_t>> deviceNumbers() { return std::vector<std::uint32_t>{}; }
  virtual std::optional<std::string> deviceUID(std::uint32_t) const { return std::nullopt; }
  virtual std::optional<std::string> deviceName(std::uint32_t) const { return std::nullopt; }
  // Before start(): play on that device. Throws std::runtime_error saying why not.
  virtual void setDevice(std::uint32_t) { throw std::runtime_error("there is no such output"); }
  // Before start(): report a change when a device with this UID appears.
  virtual void watchForDevice(const std::string&) {}
  // The channels of the device played on.
  virtual std::uint32_t channelCount() const { return 2; }
  // Before start(): entry i says what device channel i plays (0 left, 1
  // right, -1 nothing). 0, or a status saying why not.
  virtual int setChannelMap(const std::vector<std::int32_t>&) { return 0; }
};

}  // namespace tonewhirl
