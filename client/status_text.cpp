#include "client/status_text.hpp"

#include <cstdio>

namespace tonewhirl {
namespace {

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
  return peak + format(", MIDI %lld received, %lld played", static_cast<long long>(status.midiReceived),
                       static_cast<long long>(status.midiPlayed));
}

}  // namespace

std::string describeStatus(const SoundHostStatus& status) {
  std::string text = playingLine(status) + "\n" + levelLine(status) + "\n";
  if (status.problem) text += "Problem: " + *status.problem + "\n";
  return text;
}

}  // namespace tonewhirl
