// SPDX-License-Identifier: ISC
// Building blocks of Whirl: a band-limited oscillator, an envelope, a gentle
// low-pass filter and a soft output limit.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace tonewhirl::whirl {

enum class Wave : std::uint8_t { saw, square };

// PolyBLEP correction around a discontinuity at phase 0: rounds the step off
// over one sample either side so the naive waveform does not alias harshly.
inline float polyBlep(float phase, float step) {
  if (phase < step) {
    const float t = phase / step;
    return t + t - t * t - 1.0f;
  }
  if (phase > 1.0f - step) {
    const float t = (phase - 1.0f) / step;
    return t * t + t + t + 1.0f;
  }
  return 0.0f;
}

class Oscillator {
 public:
  void reset(float phase) { phase_ = phase; }

  // step: frequency over sample rate, below 0.5.
  float next(float step, Wave wave) {
    const float value = wave == Wave::saw ? saw(step) : square(step);
    phase_ += step;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    return value;
  }

 private:
  float saw(float step) const { return 2.0f * phase_ - 1.0f - polyBlep(phase_, step); }

  float square(float step) const {
    float half = phase_ + 0.5f;
    if (half >= 1.0f) half -= 1.0f;
    return (phase_ < 0.5f ? 1.0f : -1.0f) + polyBlep(phase_, step) - polyBlep(half, step);
  }

  float phase_ = 0.0f;
};

// Per-sample rates of an envelope, worked out once per block.
struct EnvelopeShape {
  float attackStep;  // linear rise per sample
  float decayCoef;   // per-sample fall towards sustain
  float sustain;
  float releaseCoef;  // per-sample fall towards silence
  float quickCoef;    // fall used to silence a voice fast without a click
};

// Coefficient of an exponential fall by 60 dB over the given time.
inline float fallCoef(double seconds, double rate) { return static_cast<float>(std::exp(-6.9 / (seconds * rate))); }

class Envelope {
 public:
  static constexpr float kSilent = 1e-4f;  // -80 dB: inaudible, voice may stop

  // Restarts from the present level, so a retriggered voice does not jump.
  void start() { stage_ = Stage::attack; }
  void release() {
    if (stage_ != Stage::idle && stage_ != Stage::quick) stage_ = Stage::release;
  }
  void releaseQuickly() {
    if (stage_ != Stage::idle) stage_ = Stage::quick;
  }
  void reset() {
    stage_ = Stage::idle;
    level_ = 0.0f;
  }
  bool idle() const { return stage_ == Stage::idle; }
  float level() const { return level_; }

  float next(const EnvelopeShape& shape) {
    switch (stage_) {
      case Stage::idle:
        break;
      case Stage::attack:
        level_ += shape.attackStep;
        if (level_ >= 1.0f) {
          level_ = 1.0f;
          stage_ = Stage::decay;
        }
        break;
      case Stage::decay:
        level_ = shape.sustain + (level_ - shape.sustain) * shape.decayCoef;
        break;
      case Stage::release:
        fall(shape.releaseCoef);
        break;
      case Stage::quick:
        fall(shape.quickCoef);
        break;
    }
    return level_;
  }

 private:
  enum class Stage : std::uint8_t { idle, attack, decay, release, quick };

  void fall(float coef) {
    level_ *= coef;
    if (level_ < kSilent) reset();
  }

  Stage stage_ = Stage::idle;
  float level_ = 0.0f;
};

// Two-pole state-variable low-pass (trapezoidal integration), which stays
// stable and smooth while its cutoff moves every few samples.
class LowPass {
 public:
  void reset() { s1_ = s2_ = 0.0f; }

  // cutoff as a fraction of the sample rate, below 0.5; damping = 1 / Q.
  void tune(float cutoff, float damping) {
    const float g = std::tan(std::numbers::pi_v<float> * cutoff);
    a1_ = 1.0f / (1.0f + g * (g + damping));
    a2_ = g * a1_;
    a3_ = g * a2_;
  }

  float process(float in) {
    const float v3 = in - s2_;
    const float v1 = a1_ * s1_ + a2_ * v3;
    const float v2 = s2_ + a2_ * s1_ + a3_ * v3;
    s1_ = 2.0f * v1 - s1_;
    s2_ = 2.0f * v2 - s2_;
    return v2;
  }

 private:
  float s1_ = 0.0f, s2_ = 0.0f;
  float a1_ = 1.0f, a2_ = 0.0f, a3_ = 0.0f;
};

// Leaves everything below the knee untouched and bends louder peaks smoothly
// under full scale, so many loud notes at once do not clip harshly.
inline float softLimit(float x) {
  constexpr float kKnee = 0.6f;
  const float magnitude = std::fabs(x);
  if (magnitude <= kKnee) return x;
  const float over = (magnitude - kKnee) / (1.0f - kKnee);
  return std::copysign(kKnee + (1.0f - kKnee) * std::tanh(over), x);
}

}  // namespace tonewhirl::whirl
