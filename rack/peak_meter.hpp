// SPDX-License-Identifier: ISC
// Output peak since the last status snapshot. record() runs on the render
// thread, takePeak() on whichever thread answers a status; neither waits
// for the other.
#pragma once

#include <atomic>

namespace tonewhirl {

class PeakMeter {
 public:
  // Raises the held peak to bufferPeak; it never falls between takes.
  void record(float bufferPeak);
  // The held peak, which starts again from 0.
  float takePeak();

 private:
  std::atomic<float> peak_{0};  // linear full-scale units
};

}  // namespace tonewhirl
