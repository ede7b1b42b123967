// SPDX-License-Identifier: ISC
// Whirl's engine driven directly: level, note endings, pedal, panic
// controllers, pitch bend, and independence from the host's block length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth.hpp"

namespace tonewhirl::whirl {
namespace {

// Feeds MIDI messages to Synth and collects its stereo output, which the tests then judge by peak
// level, by pitch or sample by sample. Each test starts from restart(), which passes controls_ to
// the engine and resets it, and play() then appends rendered frames to left_ and right_. Positions
// given to peak() and frequency() count from the start of those buffers, while event frames count
// from the start of the play() call they belong to.
constexpr double kRate = 48000;
// Frames per millisecond, 48000 / 1000, so 200 * kMs is 9600 frames.
constexpr std::size_t kMs = 48;

// The frame is relative to one play() call, and a list of events must be in ascending order
// because play() walks it once.
struct Event {
  std::size_t frame;
  plugin::MidiMessage message;
};

plugin::MidiMessage noteOn(int note, int velocity) {
  return {LV2_MIDI_MSG_NOTE_ON, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)};
}
plugin::MidiMessage noteOff(int note) { return {LV2_MIDI_MSG_NOTE_OFF, static_cast<std::uint8_t>(note), 0}; }
plugin::MidiMessage controller(int number, int value) {
  return {LV2_MIDI_MSG_CONTROLLER, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(value)};
}
// Splits a 14-bit bend into its low and high seven bits. The centre 8192 becomes 0 and 64; 12000
// becomes 96 and 93.
plugin::MidiMessage bend(int value) {
  return {LV2_MIDI_MSG_BENDER, static_cast<std::uint8_t>(value & 0x7f), static_cast<std::uint8_t>(value >> 7)};
}

class WhirlSynth : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }

  // Changes to controls_ reach the engine only through this call. The recorded buffers are left
  // alone, so a test that wants to count from zero again clears them itself.
  void restart() {
    synth_.configure(controls_);
    synth_.reset();
  }

  // Renders `frames` more frames in blocks of at most `block`, splitting
  // blocks at event frames the way the plug-in does.
  void play(std::size_t frames, const std::vector<Event>& events = {}, std::size_t block = 256) {
    // Appends to what earlier calls rendered, so notes and their tails carry on from one call to
    // the next.
    const std::size_t start = left_.size();
    left_.resize(start + frames);
    right_.resize(start + frames);
    std::size_t next = 0;
    for (std::size_t at = 0; at < frames;) {
      while (next < events.size() && events[next].frame <= at) synth_.handle(events[next++].message);
      // Ends the piece at the block length, the end of the call or the next event, whichever comes
      // first. With blocks of 256 and an event at 333 the pieces are 0 to 256 and 256 to 333, then
      // the event is handled. Events due at or before the current frame are already gone, so a
      // piece has at least one frame. An event at the call's last frame count or later isn't
      // delivered.
      std::size_t end = std::min(frames, at + block);
      if (next < events.size()) end = std::min(end, events[next].frame);
      synth_.render(&left_[start + at], &right_[start + at], static_cast<std::uint32_t>(end - at));
      at = end;
    }
  }

  // The louder of both channels over from up to, but not including, to.
  float peak(std::size_t from, std::size_t to) const {
    float result = 0.0f;
    for (std::size_t i = from; i < to; ++i) result = std::max({result, std::fabs(left_[i]), std::fabs(right_[i])});
    return result;
  }
  float peakFrom(std::size_t from) const { return peak(from, left_.size()); }

  // Pitch of the left channel from `from` on, by where it best repeats
  // between 300 and 600 Hz.
  double frequency(std::size_t from) const {
    const auto similarity = [&](std::size_t lag) {
      double sum = 0.0;
      for (std::size_t i = from; i < from + 4096; ++i) sum += left_[i] * left_[i + lag];
      return sum;
    };
    // Lags of 80 to 160 samples. The range is one octave, so a 440 Hz tone, with a period of about
    // 109, can't be mistaken for its double period of 218. The caller must have rendered at least
    // 4096 + 161 frames after from.
    const auto shortest = static_cast<std::size_t>(kRate / 600), longest = static_cast<std::size_t>(kRate / 300);
    std::size_t best = shortest;
    for (std::size_t lag = shortest; lag <= longest; ++lag) {
      if (similarity(lag) > similarity(best)) best = lag;
    }
    // A parabola through the best lag and its neighbours finds the true period between samples.
    const double before = similarity(best - 1), at = similarity(best), after = similarity(best + 1);
    // Whole lags are too coarse here: 109 gives 440.4 Hz and 110 gives 436.4 Hz, while the tests
    // allow 2 Hz. The offset leans towards the more similar neighbour; similarities of 8, 10 and 9
    // give about +0.17.
    const double offset = 0.5 * (before - after) / (before - 2.0 * at + after);
    return kRate / (static_cast<double>(best) + offset);
  }

  // The values are given by position, so they have to follow the order of the fields in Controls.
  Controls controls_{0.5f, 0.005f, 0.4f, 8.0f, 0.0f, 0, 440.0f};
  Synth synth_{kRate};
  std::vector<float> left_, right_;
};

TEST_F(WhirlSynth, FourNoteChordPeaksAroundMinusSixDecibels) {
  for (int character = 0; character < Synth::kCharacters; ++character) {
    controls_.character = character;
    restart();
    // Cleared for each character, so the peak is not that of a louder one before it.
    left_.clear();
    right_.clear();
    play(1000 * kMs, {{0, noteOn(60, 100)}, {0, noteOn(64, 100)}, {0, noteOn(67, 100)}, {0, noteOn(72, 100)}});
    const double decibels = 20.0 * std::log10(peakFrom(0));
    // The bounds are peaks of about 0.35 and 0.63. Silence gives minus infinity and fails here.
    EXPECT_GT(decibels, -9.0) << "character " << character;
    EXPECT_LT(decibels, -4.0) << "character " << character;
  }
}

TEST_F(WhirlSynth, NoteStartsFromSilence) {
  // A single frame at full velocity: a start that jumped straight to its level would be heard as a
  // click.
  play(1, {{0, noteOn(60, 127)}});
  EXPECT_LT(peakFrom(0), 0.01f);
  play(50 * kMs);
  EXPECT_GT(peakFrom(0), 0.1f);
}

TEST_F(WhirlSynth, ReleasedNoteEndsInSilence) {
  play(300 * kMs, {{0, noteOn(60, 100)}, {200 * kMs, noteOff(60)}});
  play(1000 * kMs);
  // Exactly zero from 800 ms after the note-off, so the voice must really end and not just fade to
  // something tiny.
  EXPECT_EQ(peakFrom(1000 * kMs), 0.0f);
}

TEST_F(WhirlSynth, SustainPedalHoldsReleasedNotesUntilLifted) {
  play(100 * kMs, {{0, controller(LV2_MIDI_CTL_SUSTAIN, 127)}, {0, noteOn(60, 100)}, {50 * kMs, noteOff(60)}});
  play(1000 * kMs);
  // Looks at the last 100 ms rendered, more than 900 ms after the key was let go.
  EXPECT_GT(peakFrom(1000 * kMs), 0.05f);
  play(1000 * kMs, {{0, controller(LV2_MIDI_CTL_SUSTAIN, 0)}});
  EXPECT_EQ(peakFrom(2000 * kMs), 0.0f);
}

TEST_F(WhirlSynth, AllSoundOffSilencesAtOnceDespitePedalAndLongRelease) {
  // With so long a release, an ordinary note ending could not be silent in the 30 ms allowed
  // below.
  controls_.release = 5.0f;
  restart();
  play(100 * kMs, {{0, controller(LV2_MIDI_CTL_SUSTAIN, 127)}, {0, noteOn(60, 100)}, {0, noteOn(67, 100)}});
  play(100 * kMs, {{0, controller(LV2_MIDI_CTL_ALL_SOUNDS_OFF, 0)}});
  // The fade and the chorus's delay line take a few milliseconds.
  EXPECT_EQ(peakFrom(130 * kMs), 0.0f);
}

TEST_F(WhirlSynth, AllNotesOffReleasesEveryNote) {
  // Three notes on different keys, none of which gets a note-off of its own.
  play(100 * kMs, {{0, noteOn(48, 100)}, {0, noteOn(60, 100)}, {0, noteOn(72, 100)}});
  play(1000 * kMs, {{0, controller(LV2_MIDI_CTL_ALL_NOTES_OFF, 0)}});
  EXPECT_EQ(peakFrom(900 * kMs), 0.0f);
}

TEST_F(WhirlSynth, PitchBendReachesTwoSemitones) {
  // Low brightness and no detune leave a plain tone, whose period frequency() can find reliably.
  controls_.brightness = 0.0f;
  controls_.detune = 0.0f;
  restart();
  play(200 * kMs, {{0, noteOn(69, 100)}});
  EXPECT_NEAR(frequency(100 * kMs), 440.0, 2.0);
  play(200 * kMs, {{0, bend(0)}});
  // The lowest bend is two semitones down: 440 * 2^(-2/12) is 392 Hz. The note is still held, and
  // measuring starts 100 ms after the bend.
  EXPECT_NEAR(frequency(300 * kMs), 392.0, 2.0);
  play(200 * kMs, {{0, bend(8192)}});
  EXPECT_NEAR(frequency(500 * kMs), 440.0, 2.0);
}

// The events fall on odd places such as 333 and 5001, so blocks are cut at uneven lengths. The
// comparison is exact, which catches anything the engine would update once per block instead of
// per frame.
TEST_F(WhirlSynth, OutputDoesNotDependOnBlockLength) {
  const std::vector<Event> events{
      {0, noteOn(60, 90)},
      {333, noteOn(64, 70)},
      {4000, controller(LV2_MIDI_CTL_SUSTAIN, 127)},
      {5001, noteOff(60)},
      {7777, bend(12000)},
      {9000, noteOn(67, 127)},
      {12345, controller(LV2_MIDI_CTL_SUSTAIN, 0)},
      {15000, noteOff(64)},
      {20000, noteOff(67)},
  };
  // One frame at a time is the reference for the other block lengths.
  play(30000, events, 1);
  const std::vector<float> left = left_, right = right_;
  for (const std::size_t block : {7u, 256u, 4096u}) {
    restart();
    left_.clear();
    right_.clear();
    play(30000, events, block);
    EXPECT_EQ(left_, left) << "block " << block;
    EXPECT_EQ(right_, right) << "block " << block;
  }
}

TEST_F(WhirlSynth, SeventeenthNoteStillSounds) {
  std::vector<Event> events;
  // Takes up every voice with a key of its own; the events share frame 0 and are handled in order.
  for (int note = 40; note < 40 + Synth::kVoices; ++note) events.push_back({0, noteOn(note, 100)});
  play(200 * kMs, events);
  // Every voice is held: the new note must take one over and keep it after
  // the others are let go.
  play(10 * kMs, {{0, noteOn(100, 127)}});
  // Handed to the engine directly, without rendering between them. Note 100 is now the one key
  // still held, so sound about 800 ms later must be its own.
  for (int note = 40; note < 40 + Synth::kVoices; ++note) synth_.handle(noteOff(note));
  play(1000 * kMs);
  EXPECT_GT(peakFrom(1000 * kMs), 0.01f);
}

}  // namespace
}  // namespace tonewhirl::whirl
