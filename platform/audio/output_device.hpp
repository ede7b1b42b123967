// Where the engine's final mix goes: a JACK client or the null output.
//
// Threads: everything on the main thread, except that the render callback
// runs on the device's render thread and the change handler on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
};

}  // namespace tonewhirl
