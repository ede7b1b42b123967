// SPDX-License-Identifier: ISC
#include "protocol/records.hpp"

#include "platform/text/unicode_text.hpp"

namespace tonewhirl {
namespace {

// Text matches by canonical equivalence, not byte by byte: "é" as U+00E9 equals "e" followed by
// U+0301.
bool sameText(const std::string& a, const std::string& b) { return canonicallyEqual(a, b); }

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both sides are now either set or absent, so two absent values are equal and *b is read only
  // when it exists.
  return !a || canonicallyEqual(*a, *b);
}

// Optional numbers compare numerically, so an optional NaN is unequal too.
template <class T>
bool sameValue(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

// Numbers compare exactly, with no tolerance, and a NaN level makes a config unequal even to
// itself.
bool operator==(const SoundHostConfig& a, const SoundHostConfig& b) {
  return sameText(a.plugin, b.plugin) && sameText(a.outputDeviceUID, b.outputDeviceUID) &&
         sameValue(a.outputChannel, b.outputChannel) && a.level == b.level && a.offsetSeconds == b.offsetSeconds;
}

bool operator==(const SoundHostEvent& a, const SoundHostEvent& b) {
  return a.hostTime == b.hostTime && a.bytes == b.bytes;
}

// The counters take part too, so two snapshots that differ only in midiReceived are unequal.
bool operator==(const SoundHostStatus& a, const SoundHostStatus& b) {
  return sameText(a.instance, b.instance) && a.loaded == b.loaded && sameText(a.pluginName, b.pluginName) &&
         a.running == b.running && sameText(a.deviceName, b.deviceName) && a.sampleRate == b.sampleRate &&
         a.latencyMilliseconds == b.latencyMilliseconds && a.bufferFrames == b.bufferFrames &&
         sameValue(a.peakDecibels, b.peakDecibels) && a.midiReceived == b.midiReceived &&
         a.midiPlayed == b.midiPlayed && sameText(a.problem, b.problem);
}

}  // namespace tonewhirl
