// SPDX-License-Identifier: ISC
#include "client/midi_player.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "client/status_text.hpp"

namespace tonewhirl {
namespace {

using namespace std::chrono_literals;

// Room for the instrument to load before the first message is due.
constexpr double kLeadSeconds = 0.2;
// Messages go out this far ahead of their time...
constexpr double kSendAheadSeconds = 1.0;
// ...with never more than this many waiting in the service, whose queue
// drops what comes past 4096.
constexpr std::size_t kMaxInFlight = 2000;
// The longest the last notes' release may sound after the file's end: the
// play ends once the meter is silent, or by then.
constexpr double kLongestReleaseSeconds = 5.0;
// Silent readings in a row that end it: one alone may only mean that a
// loaded machine rendered nothing since the reading before.
constexpr int kSilentReadings = 3;
constexpr auto kTick = 100ms;
constexpr auto kLogInterval = 1s;

double secondsBetween(std::uint64_t from, std::uint64_t to) {
  return to > from ? static_cast<double>(to - from) / ticksPerSecond : 0.0;
}

// The file's events on the host clock, handed to the service a window at a time.
class Stream {
 public:
  Stream(SoundHostConnection& session, const MidiFile& file, std::uint64_t start)
      : session_(session), events_(scheduledAt(start, file.messages)) {}

  void sendAhead(std::uint64_t now) {
    const auto sent = events_.begin() + static_cast<std::ptrdiff_t>(sent_);
    const auto inFlight = static_cast<std::size_t>(sent - std::upper_bound(events_.begin(), sent, now, dueBefore));
    const auto window = std::upper_bound(sent, events_.end(), hostTimeAfter(now, kSendAheadSeconds), dueBefore);
    const auto end = sent + std::min(window - sent, static_cast<std::ptrdiff_t>(kMaxInFlight - inFlight));
    if (end == sent) return;
    session_.post(SoundHostRequest::midi(std::vector<SoundHostEvent>(sent, end)));
    sent_ = static_cast<std::size_t>(end - events_.begin());
  }

  std::size_t sent() const { return sent_; }

 private:
  static bool dueBefore(std::uint64_t time, const SoundHostEvent& event) { return time < event.hostTime; }

  SoundHostConnection& session_;
  const std::vector<SoundHostEvent> events_;
  std::size_t sent_ = 0;
};

// Counts from the start of the play. What the service received before it
// (an earlier play's panic, say) plays ahead of the play's own messages, so
// those are the ones played beyond that count.
SoundHostStatus countedFrom(const SoundHostStatus& before, SoundHostStatus now) {
  now.midiReceived -= before.midiReceived;
  now.midiPlayed = std::max<std::int64_t>(0, now.midiPlayed - before.midiReceived);
  return now;
}

std::optional<double> louder(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return a ? a : b;
  return std::max(*a, *b);
}

}  // namespace

void ProgressLine::show(const std::string& text) {
  if (terminal_) {
    out_ << "\r" << text << "\033[K" << std::flush;
    open_ = true;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (lastPrinted_ && now - *lastPrinted_ < kLogInterval) return;
  out_ << text << std::endl;
  lastPrinted_ = now;
}

void ProgressLine::close() {
  if (open_) out_ << "\n";
  open_ = false;
}

PlayOutcome playMidiFile(SoundHostConnection& session, const MidiFile& file, const SoundHostStatus& before,
                         ProgressLine& progress, const std::function<bool()>& stopRequested) {
  const std::uint64_t start = hostTimeAfter(hostTimeNow(), kLeadSeconds);
  const std::uint64_t fileEnd = hostTimeAfter(start, file.lengthSeconds);
  const std::uint64_t releaseEnd = hostTimeAfter(fileEnd, kLongestReleaseSeconds);
  Stream stream(session, file, start);
  PlayOutcome outcome;
  int silentReadings = 0;
  for (auto tick = std::chrono::steady_clock::now();; tick += kTick) {
    const std::uint64_t now = hostTimeNow();
    stream.sendAhead(now);
    outcome.status = countedFrom(before, session.request(SoundHostRequest::status()).status);
    outcome.loudestDecibels = louder(outcome.loudestDecibels, outcome.status.peakDecibels);
    outcome.elapsedSeconds = std::min(secondsBetween(start, now), file.lengthSeconds);
    progress.show(describeProgress(outcome.elapsedSeconds, file.lengthSeconds, outcome.status));
    const bool allPlayed = outcome.status.midiPlayed >= static_cast<std::int64_t>(stream.sent());
    silentReadings = allPlayed && !outcome.status.peakDecibels ? silentReadings + 1 : 0;
    outcome.finished = now >= fileEnd && (silentReadings >= kSilentReadings || now >= releaseEnd);
    if (outcome.finished || stopRequested()) break;
    std::this_thread::sleep_until(tick + kTick);
  }
  progress.close();
  outcome.sent = stream.sent();
  return outcome;
}

std::string describeOutcome(const std::string& name, const MidiFile& file, const PlayOutcome& outcome) {
  const std::string where = outcome.finished ? "Played " + name + " to the end (" + clockTime(file.lengthSeconds) + ")"
                                             : "Stopped " + name + " at " + clockTime(outcome.elapsedSeconds) + " of " +
                                                   clockTime(file.lengthSeconds);
  char loudest[32] = "silent throughout";
  if (outcome.loudestDecibels) std::snprintf(loudest, sizeof loudest, "loudest %.1f dB", *outcome.loudestDecibels);
  const std::string sent = std::to_string(outcome.sent) + (outcome.sent == 1 ? " event" : " events") + " sent";
  return where + ": " + sent + "; " + describeMidiCounters(outcome.status) + "; " + loudest + ".";
}

}  // namespace tonewhirl
