// SPDX-License-Identifier: ISC
#include "synth.hpp"

#include <algorithm>
#include <cmath>

namespace tonewhirl::whirl {
namespace {

// Turns control settings and MIDI messages into stereo sound from a fixed pool of voices.
// configure() converts the controls to per-sample values in settings_, which the voices share
// during render(), so it has to run before the first render(). MIDI messages change the voices,
// the sustain flag or the bend ratio between renders. render() sums the sounding voices, then runs
// the chorus, the volume glide and the soft limit over the sum.
constexpr std::array<Character, Synth::kCharacters> kCharacterTable{{
    {Wave::saw, Wave::saw, 1.0f, 1.0f, 0.9f},         // warm
    {Wave::square, Wave::square, 1.0f, 1.0f, 0.53f},  // hollow
    {Wave::saw, Wave::square, 0.5f, 0.8f, 0.64f},     // deep: square an octave down
}};

constexpr float kLowestCutoffHz = 150.0f;
constexpr float kBrightnessOctaves = 7.0f;
constexpr float kBendSemitones = 2.0f;
constexpr double kVolumeGlideSeconds = 0.01;
constexpr double kQuickFadeSeconds = 0.005;

EnvelopeShape shape(float attack, double decay, float sustain, float release, double rate) {
  // The attack is a straight rise: 0.005 s at 48 kHz takes 240 samples, each adding 1/240. Attack
  // must be above zero.
  return EnvelopeShape{static_cast<float>(1.0 / (attack * rate)), fallCoef(decay, rate), sustain,
                       fallCoef(release, rate), fallCoef(kQuickFadeSeconds, rate)};
}

}  // namespace

Synth::Synth(double rate)
    : rate_(rate),
      chorus_(rate),
      volumeCoef_(static_cast<float>(1.0 - std::exp(-1.0 / (kVolumeGlideSeconds * rate)))) {}

void Synth::reset() {
  for (Voice& voice : voices_) voice.reset();
  chorus_.reset();
  sustain_ = false;
  bendRatio_ = 1.0f;
  // Jumps to the target without a glide, so the latest configure() decides the starting level.
  volume_ = volumeTarget_;
  updatePitch();
}

void Synth::configure(const Controls& c) {
  tuning_ = c.tuning;
  // One oscillator is divided by this factor and the other multiplied, so each takes half: 8 cents
  // becomes 4 down and 4 up, hence 2400 rather than 1200.
  settings_.detuneFactor = std::exp2(c.detune / 2400.0f);
  // Brightness 0 gives 150 Hz, 0.5 about 1.7 kHz and 1 gives 19.2 kHz, before the division by the
  // sample rate.
  settings_.cutoff = kLowestCutoffHz * std::exp2(c.brightness * kBrightnessOctaves) / static_cast<float>(rate_);
  settings_.character = kCharacterTable[static_cast<std::size_t>(std::clamp(c.character, 0, kCharacters - 1))];
  settings_.amp = shape(c.attack, 0.8, 0.75f, c.release, rate_);
  settings_.filter = shape(c.attack, 1.2, 0.25f, c.release, rate_);
  volumeTarget_ = std::pow(10.0f, c.volume / 20.0f);
  updatePitch();
}

void Synth::updatePitch() { settings_.pitchScale = tuning_ * bendRatio_ / static_cast<float>(rate_); }

void Synth::handle(const plugin::MidiMessage& message) {
  switch (message.type) {
    case LV2_MIDI_MSG_NOTE_ON:
      noteOn(message.data1, message.data2);
      break;
    case LV2_MIDI_MSG_NOTE_OFF:
      noteOff(message.data1);
      break;
    case LV2_MIDI_MSG_CONTROLLER:
      controller(message.data1, message.data2);
      break;
    case LV2_MIDI_MSG_BENDER:
      bend(message.data1, message.data2);
      break;
    default:
      break;
  }
}

void Synth::noteOn(int note, int velocity) {
  voiceFor(note).start(note, static_cast<float>(velocity) / 127.0f, ++notesStarted_);
}

void Synth::noteOff(int note) {
  for (Voice& voice : voices_) {
    // A voice whose key is already up is fading or held by the pedal, so another note-off leaves
    // it alone.
    if (voice.idle() || voice.note() != note || !voice.keyHeld()) continue;
    if (sustain_) {
      voice.liftKey();
    } else {
      voice.release();
    }
  }
}

void Synth::controller(int number, int value) {
  switch (number) {
    case LV2_MIDI_CTL_SUSTAIN:
      setSustain(value >= 64);
      break;
    case LV2_MIDI_CTL_ALL_NOTES_OFF:
      for (Voice& voice : voices_) voice.release();
      break;
    case LV2_MIDI_CTL_ALL_SOUNDS_OFF:
      for (Voice& voice : voices_) voice.releaseQuickly();
      break;
    default:
      break;
  }
}

void Synth::setSustain(bool down) {
  sustain_ = down;
  if (down) return;
  for (Voice& voice : voices_) {
    if (!voice.idle() && !voice.keyHeld()) voice.release();
  }
}

void Synth::bend(int lsb, int msb) {
  // The two 7-bit halves form 0 to 16383 with 8192 as the centre: msb 64 with lsb 0 gives no bend,
  // and both at 0 give two semitones down.
  const int offset = (msb << 7 | lsb) - 8192;
  bendRatio_ = std::exp2(static_cast<float>(offset) / 8192.0f * kBendSemitones / 12.0f);
  updatePitch();
}

// The voice already playing this note, else a silent one, else the oldest
// voice whose key is up, else the oldest of all.
Voice& Synth::voiceFor(int note) {
  for (Voice& voice : voices_) {
    if (!voice.idle() && voice.note() == note) return voice;
  }
  for (Voice& voice : voices_) {
    if (voice.idle()) return voice;
  }
  return *std::min_element(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) {
    // false sorts before true, so voices with lifted keys come first; within each group the
    // smaller order, the earlier start, wins.
    return std::pair(a.keyHeld(), a.order()) < std::pair(b.keyHeld(), b.order());
  });
}

void Synth::render(float* left, float* right, std::uint32_t frames) {
  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  for (Voice& voice : voices_) {
    if (!voice.idle()) voice.render(left, right, frames, settings_);
  }
  chorus_.process(left, right, frames);
  applyVolume(left, right, frames);
}

// Glides to the set volume so moving the control does not crackle.
void Synth::applyVolume(float* left, float* right, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    volume_ += (volumeTarget_ - volume_) * volumeCoef_;
    left[i] = softLimit(left[i] * volume_);
    right[i] = softLimit(right[i] * volume_);
  }
}

}  // namespace tonewhirl::whirl
