// SPDX-License-Identifier: ISC
#include "voice.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewhirl::whirl {
namespace {

constexpr float kVoiceGain = 0.25f;
constexpr float kDamping = 1.2f;  // Q below Butterworth: no resonant peak
constexpr float kMaxStep = 0.45f;
constexpr float kMinCutoff = 0.0005f;  // about 24 Hz at 48 kHz
constexpr float kMaxCutoff = 0.45f;
// Cutoff changes are inaudible at this grain, and tan() per sample is costly.
constexpr std::uint32_t kFilterInterval = 8;

}  // namespace

void Voice::start(int note, float velocity, std::uint64_t order) {
  // A sounding voice keeps its phases, filter memory and envelope levels, since resetting them in
  // mid-sound would click.
  if (idle()) {
    // Distinct start phases keep the two oscillators from adding to a peak.
    first_.reset(0.0f);
    second_.reset(0.37f);
    filter_.reset();
    filterEnvelope_.reset();
    filterCountdown_ = 0;
  }
  note_ = note;
  keyHeld_ = true;
  order_ = order;
  noteRatio_ = std::exp2(static_cast<float>(note - 69) / 12.0f);
  // The cutoff follows the keyboard at half rate: an octave above middle C raises it by about
  // 1.41, not 2.
  keyTracking_ = std::exp2(static_cast<float>(note - 60) / 24.0f);
  gain_ = kVoiceGain * (0.15f + 0.85f * velocity * velocity);
  filterDepth_ = 1.5f + 2.5f * velocity;
  // Low notes lean left and high notes right, as on a piano.
  const float pan = std::clamp(static_cast<float>(note - 60) / 72.0f, -0.4f, 0.4f);
  // Maps pan onto a quarter circle so that the squares of both gains add up to 1. Middle C has pan
  // 0 and gets about 0.707 on each side.
  const float angle = (pan + 1.0f) * 0.25f * std::numbers::pi_v<float>;
  panLeft_ = std::cos(angle);
  panRight_ = std::sin(angle);
  amp_.start();
  filterEnvelope_.start();
}

void Voice::release() {
  keyHeld_ = false;
  amp_.release();
  filterEnvelope_.release();
}

void Voice::releaseQuickly() {
  keyHeld_ = false;
  // The filter envelope is left alone, as the amplitude fade alone ends the voice.
  amp_.releaseQuickly();
}

void Voice::reset() {
  // Enough to make the voice idle; start() then clears the oscillators, the filter and its
  // envelope.
  amp_.reset();
  keyHeld_ = false;
}

void Voice::retuneFilter(const VoiceSettings& settings) {
  // The envelope opens the filter in octaves: level 1 at full velocity multiplies the cutoff by
  // 2^4 = 16, before the clamp.
  const float opened = settings.cutoff * keyTracking_ * std::exp2(filterEnvelope_.level() * filterDepth_);
  filter_.tune(std::clamp(opened, kMinCutoff, kMaxCutoff), kDamping);
}

void Voice::render(float* left, float* right, std::uint32_t frames, const VoiceSettings& settings) {
  const Character& character = settings.character;
  const float step = settings.pitchScale * noteRatio_;
  // The cap keeps very high notes below the half cycle per sample that Oscillator requires.
  const float firstStep = std::min(step / settings.detuneFactor, kMaxStep);
  const float secondStep = std::min(step * settings.detuneFactor * character.secondRatio, kMaxStep);
  for (std::uint32_t i = 0; i < frames && !idle(); ++i) {
    // The countdown outlasts the call, so short stretches between events do not force extra
    // retuning.
    if (filterCountdown_ == 0) {
      retuneFilter(settings);
      filterCountdown_ = kFilterInterval;
    }
    --filterCountdown_;
    filterEnvelope_.next(settings.filter);
    const float level = amp_.next(settings.amp) * gain_;
    const float mixed =
        first_.next(firstStep, character.first) + character.secondLevel * second_.next(secondStep, character.second);
    const float out = filter_.process(mixed) * level * character.level;
    left[i] += out * panLeft_;
    right[i] += out * panRight_;
  }
}

}  // namespace tonewhirl::whirl
