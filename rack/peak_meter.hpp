// Output peak since the last status snapshot. record() runs on the engine's
// tap thread (never the render thread); takePeak() on the main thread.
#pragma once

#include <mutex>

namespace tonewhirl {

class PeakMeter {
 public:
  void record(float bufferPeak);
  float takePeak();

 private:
  std::mutex lock_;
  float peak_ = 0;  // linear full-scale units
};

}  // namespace tonewhirl
