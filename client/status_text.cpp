// SPDX-License-Identifier: ISC
#include "client/status_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tonewhirl {
namespace {

// Turns a SoundHostStatus into English text: describeStatus stacks whole lines for a report, while
// describeProgress builds a single line for a running play. Both end their level text with
// describeMidiCounters, so the counters read alike in either. Numbers go through format, and
// absent optional fields become fallback words. Nothing here keeps state between calls.
constexpr int kProgressCells = 16;

// The first pass only measures, the second writes. The measured size leaves out the terminator,
// hence the + 1, which lands on the string's own. Arguments pass through C varargs, so each must
// match its specifier exactly; callers therefore cast 64-bit counts to long long for %lld.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  const int size = std::snprintf(nullptr, 0, pattern, args...);
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
  return text;
}

std::string playingLine(const SoundHostStatus& status) {
  if (!status.loaded) return "Nothing loaded";
  const std::string name = status.pluginName.value_or("An unnamed instrument");
  if (!status.running) return name + " — loaded, not playing";
  return name + " — playing on " + status.deviceName.value_or("the default output") +
         format(", %.0f Hz, %lld frames, %.1f ms", status.sampleRate, static_cast<long long>(status.bufferFrames),
                status.latencyMilliseconds);
}

std::string levelLine(const SoundHostStatus& status) {
  const std::string peak = status.peakDecibels ? format("Peak %.1f dB", *status.peakDecibels) : "Silent";
  return peak + ", " + describeMidiCounters(status);
}

std::string progressBar(double fraction) {
  // Clamping keeps the count within 0 to 16 when a play runs past its length. 7 s of 21 s gives
  // 5.33, rounded to 5 filled cells.
  const int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kProgressCells));
  std::string bar;
  for (int cell = 0; cell < kProgressCells; ++cell) bar += cell < filled ? "▮" : "▯";
  return bar;
}

}  // namespace

std::string describeStatus(const SoundHostStatus& status) {
  std::string text = playingLine(status) + "\n" + levelLine(status) + "\n";
  if (status.problem) text += "Problem: " + *status.problem + "\n";
  return text;
}

std::string describeMidiCounters(const SoundHostStatus& status) {
  return format("MIDI %lld received, %lld played", static_cast<long long>(status.midiReceived),
                static_cast<long long>(status.midiPlayed));
}

std::string clockTime(double seconds) {
  // Fractions are cut off, not rounded: 67.9 becomes 67, shown as 1:07. Negative times show as
  // 0:00.
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  return format("%lld:%02lld", whole / 60, whole % 60);
}

std::string describeProgress(double elapsedSeconds, double lengthSeconds, const SoundHostStatus& status) {
  // A play without length counts as complete, which also avoids dividing by zero.
  const double fraction = lengthSeconds > 0 ? elapsedSeconds / lengthSeconds : 1.0;
  // Both forms take nine characters, so the columns after them stay put when the sound stops.
  const std::string peak = status.peakDecibels ? format("%6.1f dB", *status.peakDecibels) : "   silent";
  return "  " + clockTime(elapsedSeconds) + " / " + clockTime(lengthSeconds) + "  " + progressBar(fraction) + "  " +
         peak + "  " + describeMidiCounters(status);
}

}  // namespace tonewhirl
