// SPDX-License-Identifier: ISC
// Hears what the service plays on a real JACK server (jackd or PipeWire's
// JACK): a capture client records one port with the host time of every
// sample.
#pragma once

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"

namespace tonewhirl::harness {

// The host time (ns) at which the current cycle started, from our own
// reading of JACK's clock against the host clock: the tightest of a few, so
// that a preemption between the reads does not count. In a process callback.
inline double cycleStartHostNs(jack_client_t* client) {
  double offset = 0, window = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto before = static_cast<double>(hostTimeNow());
    const double jack = static_cast<double>(jack_get_time()) * 1000.0 + 500.0;
    const auto after = static_cast<double>(hostTimeNow());
    if (after - before < window) {
      window = after - before;
      offset = (before + after) / 2 - jack;
    }
  }
  jack_nframes_t frameTime = 0;
  jack_time_t usecs = 0, next = 0;
  float period = 0;
  jack_get_cycle_times(client, &frameTime, &usecs, &next, &period);
  return static_cast<double>(usecs) * 1000.0 + offset;
}

// Records one port with the host time of every cycle. Real-time safe: all
// memory is taken up front. With a playback latency it stands for a device
// that plays what it gets that many frames later (a sink with buffers of
// its own), and says so to the clients that play on it.
class CaptureClient {
 public:
  static constexpr std::size_t kFrames = 48000 * 4;

  explicit CaptureClient(jack_client_t* client, jack_nframes_t playbackLatency = 0)
      : client_(client), samples_(kFrames), frameTimes_(kFrames) {
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, process, this);
    // The port's latency is set from this thread, never in the callback:
    // PipeWire's JACK deadlocks when a latency callback sets one while the
    // graph changes. Having a callback keeps JACK from setting it instead.
    jack_set_latency_callback(
        client_, [](jack_latency_callback_mode_t, void*) {}, nullptr);
    setPortLatency(playbackLatency);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
          static_cast<CaptureClient*>(self)->xruns_++;
          return 0;
        },
        this);
    jack_activate(client_);
  }
  ~CaptureClient() { jack_client_close(client_); }

  // Declares another playback latency, as a device does when its buffers
  // change.
  void declareLatency(jack_nframes_t frames) {
    setPortLatency(frames);
    jack_recompute_total_latencies(client_);
  }

  // Starts a new take.
  void record() {
    filled_.store(0);
    xruns_.store(0);
    recording_.store(true);
  }
  // Cycles the server could not finish in time during the take.
  int xruns() const { return xruns_.load(); }
  void pause() { recording_.store(false); }
  bool connectFrom(const std::string& port) { return jack_connect(client_, port.c_str(), jack_port_name(port_)) == 0; }

  // Host times (ns) of every captured non-zero sample.
  std::vector<double> clickTimes() const {
    std::vector<double> times;
    for (std::size_t i = 0; i < filled_.load(); ++i) {
      if (samples_[i] != 0.0f) times.push_back(frameTimes_[i]);
    }
    return times;
  }

 private:
  void setPortLatency(jack_nframes_t frames) {
    jack_latency_range_t range{frames, frames};
    jack_port_set_latency_range(port_, JackPlaybackLatency, &range);
  }

  static int process(jack_nframes_t frames, void* self) {
    auto* capture = static_cast<CaptureClient*>(self);
    if (!capture->recording_.load()) return 0;
    const double cycleStart = cycleStartHostNs(capture->client_);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(capture->port_, frames));
    std::size_t at = capture->filled_.load();
    for (jack_nframes_t i = 0; i < frames && at < kFrames; ++i, ++at) {
      capture->samples_[at] = in[i];
      capture->frameTimes_[at] = cycleStart + i * 1e9 / jack_get_sample_rate(capture->client_);
    }
    capture->filled_.store(at);
    return 0;
  }

  jack_client_t* client_;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::vector<double> frameTimes_;  // host time of each sample's cycle position
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> xruns_{0};
};

// Plays takes of 16 clicks and returns how each missed its host time, from
// the first take that either lands or misses without a late cycle.
inline std::vector<std::string> clickMisses(SoundHostConnection& session, CaptureClient& capture, double latencyNs) {
  // A click captured at host time t plays latencyNs later. A note lands on
  // the frame that starts at or before its time, so up to one sample early;
  // each side's reading of JACK's whole-microsecond clock adds up to a
  // microsecond of its own.
  const double oneSampleNs = 1e9 / 48000;
  const double allowedNs = oneSampleNs + 2000;
  std::vector<std::string> misses;
  // A take that misses while the server reports late cycles says nothing
  // about our timing (a cycle that ran late ran late for every host): take
  // another. A miss without one fails at once.
  for (int take = 0; take < 5; ++take) {
    capture.record();
    const std::uint64_t base = hostTimeNow() + 200'000'000;
    std::vector<std::uint64_t> asked;
    std::vector<SoundHostEvent> notes;
    for (int i = 0; i < 16; ++i) {
      asked.push_back(base + static_cast<std::uint64_t>(i) * 31'234'567);
      notes.push_back({asked.back(), {0x90, 60, 100}});
    }
    session.post(SoundHostRequest::midi(notes));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    capture.pause();

    const std::vector<double> clicks = capture.clickTimes();
    misses.clear();
    if (clicks.size() != asked.size()) misses.push_back(std::to_string(clicks.size()) + " clicks for 16 notes");
    for (std::size_t i = 0; i < std::min(clicks.size(), asked.size()); ++i) {
      const double error = clicks[i] + latencyNs - static_cast<double>(asked[i]);
      if (std::fabs(error) > allowedNs) {
        misses.push_back("note " + std::to_string(i) + " off by " + std::to_string(error / oneSampleNs) + " samples");
      }
    }
    if (misses.empty() || capture.xruns() == 0) break;
  }
  return misses;
}

}  // namespace tonewhirl::harness
