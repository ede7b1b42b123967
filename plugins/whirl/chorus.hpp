// SPDX-License-Identifier: ISC
// A light stereo chorus: each side mixes in a copy of itself delayed by a
// slowly swaying amount, the two sides swaying a quarter turn apart.
#pragma once

#include <cstdint>
#include <vector>

namespace tonewhirl::whirl {

class Chorus {
 public:
  explicit Chorus(double rate);  // allocates; nothing else does
  void reset();
  void process(float* left, float* right, std::uint32_t frames);

 private:
  class Line {
   public:
    explicit Line(std::uint32_t length) : samples_(length, 0.0f) {}
    void reset();
    // Stores one sample and returns the one `delay` samples older.
    float push(float in, float delay);

   private:
    std::vector<float> samples_;
    std::uint32_t write_ = 0;
  };

  Line left_, right_;
  double lfoPhase_ = 0.0;
  double lfoStep_;
  float baseDelay_, sway_;
};

}  // namespace tonewhirl::whirl
