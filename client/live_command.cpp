// SPDX-License-Identifier: ISC
#include "client/live_command.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "client/command_error.hpp"
#include "client/command_usage.hpp"
#include "client/live_midi_input.hpp"
#include "client/midi_player.hpp"
#include "client/status_text.hpp"
#include "platform/ipc/message_codec.hpp"

namespace tonewhirl {
namespace {

// Beyond the output's latency and one period: time for an event to reach
// the service before the cycle that plays it.
constexpr double kForwardMarginSeconds = 0.005;
constexpr auto kStatusEvery = std::chrono::milliseconds(100);
// For the rest of a status answer whose first bytes have come.
constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr long kPollNanoseconds = 1'000'000;
constexpr int kMeterCells = 16;
constexpr double kMeterFloorDecibels = -60;

struct LiveOptions {
  std::string instrument;
  std::string midiIn;  // empty: the user connects a port to ours
};

LiveOptions parseLiveOptions(const std::vector<std::string>& words) {
  LiveOptions options;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--midi-in" && i + 1 < words.size()) {
      options.midiIn = words[++i];
    } else if (words[i].rfind("--midi-in=", 0) == 0) {
      options.midiIn = words[i].substr(std::string("--midi-in=").size());
    } else if (words[i].rfind("--", 0) == 0) {
      throw usageError(usageLine(words[0]));
    } else {
      rest.push_back(words[i]);
    }
  }
  if (rest.size() != 1) throw usageError(usageLine(words[0]));
  options.instrument = rest[0];
  return options;
}

std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The meter from -60 dB to 0 dB, then the peak and the MIDI counters.
std::string meterLine(const SoundHostStatus& status) {
  const double decibels = status.peakDecibels.value_or(kMeterFloorDecibels);
  const double fraction = std::clamp(1 - decibels / kMeterFloorDecibels, 0.0, 1.0);
  const int lit = static_cast<int>(std::lround(fraction * kMeterCells));
  std::string meter;
  for (int cell = 0; cell < kMeterCells; ++cell) meter += cell < lit ? "█" : "░";
  const std::string peak = status.peakDecibels ? format("%6.1f dB", *status.peakDecibels) : "   silent";
  return "  " + meter + "  " + peak + "  " + describeMidiCounters(status);
}

// While this lives, SIGINT and SIGTERM wait to be taken by waitForStop();
// threads made meanwhile (JACK's) inherit the mask and leave them to us.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to a millisecond; true when a stop came.
  bool waitForStop() const {
    const timespec wait{0, kPollNanoseconds};
    return sigtimedwait(&set_, nullptr, &wait) > 0;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

// Asks for the status without waiting for the answer, so that MIDI keeps
// flowing on the same session while the service answers.
class StatusWatch {
 public:
  // A status when one has come in; asks again kStatusEvery after asking.
  std::optional<SoundHostStatus> poll(SoundHostConnection& session) {
    if (!asked_) {
      if (std::chrono::steady_clock::now() < next_) return std::nullopt;
      asked_ = session.nextMessageId();
      session.sendFrame(frame_flags::replyWanted, *asked_, encodeRequestMessage(SoundHostRequest::status()));
      next_ = std::chrono::steady_clock::now() + kStatusEvery;
      return std::nullopt;
    }
    pollfd entry{session.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return std::nullopt;
    const Frame frame = session.receiveFrame(kAnswerWait);
    if (frame.header.messageId != *asked_ || !(frame.header.flags & frame_flags::reply)) return std::nullopt;
    asked_.reset();
    if (frame.header.flags & frame_flags::error) throw std::runtime_error("The sound host couldn't read our request.");
    return decodeReplyMessage(frame.payload).status;
  }

 private:
  std::optional<std::uint64_t> asked_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

}  // namespace

int runLive(const std::vector<std::string>& words, const std::function<SoundHostConnection()>& open, std::ostream& out,
            bool terminal) {
  const LiveOptions options = parseLiveOptions(words);
  SoundHostConnection session = open();
  const auto ask = [&session](const SoundHostRequest& request) {
    SoundHostReply reply = session.request(request);
    if (reply.error) throw CommandError(ExitStatus::failed, *reply.error);
    return reply.status;
  };
  // After the service may have been started: it must not inherit the mask.
  const StopSignals stop;
  LiveMidiInput input;
  if (!options.midiIn.empty()) input.connectFrom(options.midiIn);
  SoundHostConfig config;
  config.plugin = options.instrument;
  const SoundHostStatus started = ask(SoundHostRequest::start(config));
  if (!started.running)
    throw CommandError(ExitStatus::notPlaying, started.problem.value_or("The instrument isn't playing."));
  const double offsetSeconds =
      started.latencyMilliseconds / 1000 + input.bufferFrames() / input.sampleRate() + kForwardMarginSeconds;
  input.start(static_cast<std::uint64_t>(std::llround(offsetSeconds * 1e9)));
  out << "Playing " << started.pluginName.value_or(options.instrument) << " from " << input.portName()
      << (options.midiIn.empty() ? "" : " (connected from " + options.midiIn + ")") << ".\n"
      << "Each event sounds " << format("%.2f", offsetSeconds * 1000) << " ms after it arrives. Ctrl-C ends.\n"
      << std::flush;

  ProgressLine progress(out, terminal);
  std::uint64_t dropped = 0;
  StatusWatch watch;
  SoundHostStatus last = started;
  while (!stop.waitForStop()) {
    std::vector<SoundHostEvent> events;
    while (std::optional<SoundHostEvent> event = input.take()) events.push_back(std::move(*event));
    if (!events.empty()) session.post(SoundHostRequest::midi(std::move(events)));
    dropped += input.takeDropped();
    if (std::optional<SoundHostStatus> status = watch.poll(session)) {
      last = *status;
      progress.show(meterLine(last));
    }
  }
  last = ask(SoundHostRequest::status());
  ask(SoundHostRequest::panic());
  ask(SoundHostRequest::stop());
  progress.close();
  out << "Stopped " << last.pluginName.value_or(options.instrument) << ": " << describeMidiCounters(last);
  if (dropped > 0) out << "; " << dropped << " events came faster than they could be passed on and were dropped";
  out << ".\n";
  return 0;
}

}  // namespace tonewhirl
