// SPDX-License-Identifier: ISC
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
inline Floats louder(Floats lanes, Floats samples) {
  const auto magnitude = reinterpret_cast<Floats>(reinterpret_cast<Bits>(samples) & 0x7fffffff);
  return magnitude > lanes ? magnitude : lanes;
}

inline float loudestLane(Floats lanes) { return std::max({lanes[0], lanes[1], lanes[2], lanes[3]}); }

}  // namespace sample_lanes

// One pass over a cycle's frames: right becomes source * gain and left
// left * gain, where source is left (a mono instrument) or right. Returns
// the larger of peak and the largest magnitude of left and source before
// the gain, when metered; a NaN sample is passed over.
template <bool kMetered>
float mixFrames(float* left, float* right, const float* source, std::size_t count, float gain, float peak) {
  using namespace sample_lanes;
  Floats lanes{};
  std::size_t i = 0;
  for (; i + kWidth <= count; i += kWidth) {
    Floats l;
    Floats s;
    std::memcpy(&l, left + i, sizeof l);
    std::memcpy(&s, source + i, sizeof s);
    if constexpr (kMetered) lanes = louder(louder(lanes, l), s);
    s *= gain;
    l *= gain;
    std::memcpy(right + i, &s, sizeof s);
    std::memcpy(left + i, &l, sizeof l);
  }
  if constexpr (kMetered) peak = std::max(peak, loudestLane(lanes));
  for (; i < count; ++i) {
    if constexpr (kMetered) peak = std::max({peak, std::fabs(left[i]), std::fabs(source[i])});
    right[i] = source[i] * gain;
    left[i] *= gain;
  }
  return peak;
}

}  // namespace tonewhirl
