// SPDX-License-Identifier: ISC
// Where Whirl's editor puts its five sliders and what each one controls, so
// the editor and its tests agree on where to click.
//
// The editor is kWidth x kHeight pixels. Slider i (0..4) controls port
// kFirstPort + i and takes presses inside sliderTrack(i): its minimum sits at
// the rectangle's first column (x), its maximum at its last (x + width - 1),
// and sliderPosition() maps in between (logarithmically for attack and
// release).
// A press on the track away from the thumb jumps the value there; a press on
// the thumb (within kThumbRadius of its centre) grabs it without a jump.
// Dragging follows the pointer, the scroll wheel anywhere in sliderRow(i)
// nudges by kWheelStep of the travel (kFineWheelStep with Shift), and
// Ctrl+click puts back the default.
//
//                row y      track y    track x    (ends exclusive)
//   title        0..40
//   Brightness   44..86     53..77     120..320
//   Attack       86..128    95..119    120..320
//   Release      128..170   137..161   120..320
//   Detune       170..212   179..203   120..320
//   Volume       212..254   221..245   120..320
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tonewhirl::whirl_ui {

struct Rect {
  int x, y, width, height;

  constexpr bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  constexpr int centerY() const { return y + height / 2; }
};

struct Control {
  const char* name;
  const char* unit;  // "s", "ct", "dB" or "" for a plain number
  float minimum, initial, maximum;
  bool logarithmic;
};

constexpr int kWidth = 420;
constexpr int kHeight = 260;
constexpr std::uint32_t kFirstPort = 3;
constexpr int kSliderCount = 5;

// Same numbers as the control ports in whirl.ttl.
constexpr std::array<Control, kSliderCount> kControls{{
    {"Brightness", "", 0.0f, 0.5f, 1.0f, false},
    {"Attack", "s", 0.001f, 0.005f, 2.0f, true},
    {"Release", "s", 0.01f, 0.4f, 5.0f, true},
    {"Detune", "ct", 0.0f, 8.0f, 30.0f, false},
    {"Volume", "dB", -40.0f, 0.0f, 6.0f, false},
}};

constexpr int kRowTop = 44;
constexpr int kRowPitch = 42;
constexpr int kTrackX = 120;
constexpr int kTrackWidth = 200;
constexpr int kTrackHeight = 24;
constexpr int kThumbRadius = 8;
constexpr double kWheelStep = 0.02;
constexpr double kFineWheelStep = 0.002;

constexpr Rect sliderRow(int i) { return {0, kRowTop + i * kRowPitch, kWidth, kRowPitch}; }
constexpr Rect sliderTrack(int i) {
  return {kTrackX, kRowTop + i * kRowPitch + (kRowPitch - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

// Position along a slider's travel, 0..1, for a value, and back.
inline double sliderPosition(const Control& c, double value) {
  value = std::clamp(value, double{c.minimum}, double{c.maximum});
  const double t = c.logarithmic ? std::log(value / c.minimum) / std::log(double{c.maximum} / c.minimum)
                                 : (value - c.minimum) / (c.maximum - c.minimum);
  return std::clamp(t, 0.0, 1.0);
}
inline double sliderValue(const Control& c, double position) {
  position = std::clamp(position, 0.0, 1.0);
  const double value = c.logarithmic ? c.minimum * std::pow(double{c.maximum} / c.minimum, position)
                                     : c.minimum + position * (c.maximum - c.minimum);
  return std::clamp(value, double{c.minimum}, double{c.maximum});
}

// The x of the thumb's centre at a position, and the position under an x.
inline double thumbX(int i, double position) {
  const Rect r = sliderTrack(i);
  return r.x + position * (r.width - 1);
}
inline double positionAt(int i, double x) {
  const Rect r = sliderTrack(i);
  return std::clamp((x - r.x) / (r.width - 1), 0.0, 1.0);
}

}  // namespace tonewhirl::whirl_ui
