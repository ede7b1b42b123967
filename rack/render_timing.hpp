// SPDX-License-Identifier: ISC
// Timing shared between the rack (main thread) and the render observer.
// Every field is one whole 64-bit value, read and written relaxed.
#pragma once

#include <atomic>
#include <cstdint>

namespace tonewhirl {

struct RenderTiming {
  // Ticks by which events reach the instrument ahead of their host time.
  // Written by InstrumentRack::refreshTiming only.
  std::atomic<std::int64_t> leadTicks{0};
  // Output presentation latency at the last refresh.
  std::atomic<double> latencySeconds{0};
  // Frames of the most recent render cycle; written by the render observer.
  std::atomic<std::int64_t> bufferFrames{0};
};

}  // namespace tonewhirl
