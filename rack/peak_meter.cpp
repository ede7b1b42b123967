#include "rack/peak_meter.hpp"

namespace tonewhirl {

void PeakMeter::record(float bufferPeak) {
  std::lock_guard<std::mutex> guard(lock_);
  if (peak_ <= bufferPeak) peak_ = bufferPeak;
}

float PeakMeter::takePeak() {
  std::lock_guard<std::mutex> guard(lock_);
  const float taken = peak_;
  peak_ = 0;
  return taken;
}

}  // namespace tonewhirl
