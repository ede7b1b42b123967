// SPDX-License-Identifier: ISC
#include "rack/peak_meter.hpp"

namespace tonewhirl {

void PeakMeter::record(float bufferPeak) {
  float held = peak_.load(std::memory_order_relaxed);
  // A take between the load and the exchange fails it and reloads 0.
  while (held <= bufferPeak && !peak_.compare_exchange_weak(held, bufferPeak, std::memory_order_relaxed)) {
  }
}

float PeakMeter::takePeak() { return peak_.exchange(0, std::memory_order_relaxed); }

}  // namespace tonewhirl
