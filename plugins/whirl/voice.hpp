// SPDX-License-Identifier: ISC
// One note of Whirl: two detuned oscillators through an enveloped low-pass,
// shaped by an amplitude envelope and placed in the stereo field.
#pragma once

#include <cstdint>

#include "dsp.hpp"

namespace tonewhirl::whirl {

// How the two oscillators of a voice are set up.
struct Character {
  Wave first;
  Wave second;
  float secondRatio;  // frequency of the second relative to the first
  float secondLevel;
  float level;  // evens out how loud the pairings sound
};

// What all voices share during one stretch of frames.
struct VoiceSettings {
  float pitchScale;    // step per sample of A4 with tuning and bend applied
  float detuneFactor;  // half the detune as a frequency ratio, above 1
  float cutoff;        // filter cutoff at middle C before the envelope, in cycles per sample
  Character character;
  EnvelopeShape amp;
  EnvelopeShape filter;
};

class Voice {
 public:
  void start(int note, float velocity, std::uint64_t order);
  void release();
  void releaseQuickly();
  void reset();

  // Mixes this voice into the two buffers.
  void render(float* left, float* right, std::uint32_t frames, const VoiceSettings& settings);

  bool idle() const { return amp_.idle(); }
  int note() const { return note_; }
  bool keyHeld() const { return keyHeld_; }
  void liftKey() { keyHeld_ = false; }
  std::uint64_t order() const { return order_; }

 private:
  void retuneFilter(const VoiceSettings& settings);

  Oscillator first_, second_;
  LowPass filter_;
  Envelope amp_, filterEnvelope_;
  int note_ = -1;
  bool keyHeld_ = false;
  std::uint64_t order_ = 0;
  float noteRatio_ = 1.0f;  // frequency relative to A4
  float keyTracking_ = 1.0f;
  float gain_ = 0.0f;
  float filterDepth_ = 0.0f;  // octaves the filter envelope opens
  float panLeft_ = 0.0f, panRight_ = 0.0f;
  std::uint32_t filterCountdown_ = 0;
};

}  // namespace tonewhirl::whirl
