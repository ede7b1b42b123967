// SPDX-License-Identifier: ISC
// Whirl's sound engine: voice allocation, MIDI handling and the stereo bus.
// Real-time safe after construction.
#pragma once

#include <array>
#include <cstdint>

#include "chorus.hpp"
#include "lv2_plugin.hpp"
#include "voice.hpp"

namespace tonewhirl::whirl {

// The player's settings, read once per block.
struct Controls {
  float brightness;  // 0 to 1
  float attack;      // seconds
  float release;     // seconds
  float detune;      // cents between the two oscillators
  float volume;      // dB
  int character;     // index into the characters, 0 to kCharacters - 1
  float tuning;      // Hz of A4
};

class Synth {
 public:
  static constexpr int kVoices = 16;
  static constexpr int kCharacters = 3;

  explicit Synth(double rate);
  void reset();
  void configure(const Controls& controls);
  void handle(const plugin::MidiMessage& message);
  void render(float* left, float* right, std::uint32_t frames);

 private:
  void noteOn(int note, int velocity);
  void noteOff(int note);
  void controller(int number, int value);
  void setSustain(bool down);
  void bend(int lsb, int msb);
  void updatePitch();
  Voice& voiceFor(int note);
  void applyVolume(float* left, float* right, std::uint32_t frames);

  double rate_;
  std::array<Voice, kVoices> voices_{};
  Chorus chorus_;
  VoiceSettings settings_{};
  float tuning_ = 440.0f;
  float bendRatio_ = 1.0f;
  bool sustain_ = false;
  std::uint64_t notesStarted_ = 0;
  float volume_ = 1.0f;
  float volumeTarget_ = 1.0f;
  float volumeCoef_;
};

}  // namespace tonewhirl::whirl
