// Loops over a channel's float samples, four at a time in the processor's
// vector registers. The build's -O2 leaves a loop of unknown length scalar,
// which cost the render thread more than a quiet instrument's own run.
//
// Threads: any; they touch only the samples they are given.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tonewhirl {
namespace sample_lanes {

// One register of SSE or NEON: wider vectors would be split up lane by lane.
constexpr std::uint32_t kWidth = 4;
using Floats = float __attribute__((vector_size(kWidth * sizeof(float))));
using Bits = std::int32_t __attribute__((vector_size(kWidth * sizeof(float))));

// Each lane the larger of its magnitude and the sample's; a NaN sample
// compares false and is passed over.
inline Floats louder(Floats lanes, const float* samples) {
  Bits bits;
  std::memcpy(&bits, samples, sizeof bits);
  const auto magnitude = reinterpret_cast<Floats>(bits & 0x7fffffff);
  return magnitude > lanes ? magnitude : lanes;
}

inline float loudestLane(Floats lanes) { return std::max({lanes[0], lanes[1], lanes[2], lanes[3]}); }

}  // namespace sample_lanes

// One pass over a cycle's frames. The tap's channels, when given, get left
// and source as they are; then right becomes source * gain and left
// left * gain. source is left (a mono instrument) or right.
template <bool kTapped>
void mixFrames(float* left, float* right, const float* source, std::size_t count, float gain, float* tapLeft,
               float* tapRight) {
  using namespace sample_lanes;
  std::size_t i = 0;
  for (; i + kWidth <= count; i += kWidth) {
    Floats l;
    Floats s;
    std::memcpy(&l, left + i, sizeof l);
    std::memcpy(&s, source + i, sizeof s);
    if constexpr (kTapped) {
      std::memcpy(tapLeft + i, &l, sizeof l);
      std::memcpy(tapRight + i, &s, sizeof s);
    }
    s *= gain;
    l *= gain;
    std::memcpy(right + i, &s, sizeof s);
    std::memcpy(left + i, &l, sizeof l);
  }
  for (; i < count; ++i) {
    if constexpr (kTapped) {
      tapLeft[i] = left[i];
      tapRight[i] = source[i];
    }
    right[i] = source[i] * gain;
    left[i] *= gain;
  }
}

// The largest absolute value among the samples and peak; a NaN sample is
// passed over.
inline float peakMagnitude(const float* samples, std::uint32_t count, float peak) {
  using namespace sample_lanes;
  // Two sets of lanes, so that each comparison need not wait for the last.
  Floats even{};
  Floats odd{};
  std::uint32_t i = 0;
  for (; i + 2 * kWidth <= count; i += 2 * kWidth) {
    even = louder(even, samples + i);
    odd = louder(odd, samples + i + kWidth);
  }
  peak = std::max({peak, loudestLane(even), loudestLane(odd)});
  for (; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

}  // namespace tonewhirl
