// SPDX-License-Identifier: ISC
// How far from their host time notes sound: a few hundred Click notes at
// random times, played in real time on the null output and recorded; each
// click's frame in the recording against the frame that plays at its time.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/clock/host_clock.hpp"
#include "platform/log/log.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {
namespace {

using testing::FakeWindows;
using testing::InlineMainQueue;

std::vector<float> readLeft(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<float> left;
  for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(frames[i]);
  return left;
}

// Plays the notes in real time into wav; returns their host times. Everything
// is gone, and the file complete, when it returns.
std::vector<std::uint64_t> playClicks(const std::string& wav, int noteCount) {
  InlineMainQueue mainQueue;
  FakeWindows windows;
  ServiceAudioHost host(AudioOptions{AudioOutputChoice::null, std::make_shared<MixRecorder>(wav, 48000), nullptr},
                        mainQueue);
  GVariantStateArchiver archiver;
  InstrumentRack rack(host, archiver, mainQueue, windows);
  for (const CatalogueEntry& entry : InstrumentCatalogue(host)) {
    if (entry.name == "Testbed: Click") rack.loadUnit(instantiateInstrument(host, entry), entry.name, {});
  }
  std::mt19937_64 random(7);
  const std::uint64_t start = hostTimeNow() + 300'000'000;
  std::vector<std::uint64_t> asked;
  asked.reserve(static_cast<std::size_t>(noteCount));
  for (int i = 0; i < noteCount; ++i) asked.push_back(start + random() % 3'000'000'000ull);
  std::sort(asked.begin(), asked.end());
  std::vector<SoundHostEvent> events;
  events.reserve(asked.size());
  for (std::uint64_t t : asked) events.push_back({t, {0x90, 60, 100}});
  rack.enqueueMidi(events);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  rack.unload();
  return asked;
}

int run(int noteCount) {
  std::uint64_t firstFrame = 0;
  setLogSink([&](LogLevel, const std::string&, const std::string& text) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(first frame plays at host time (\d+))")))
      firstFrame = std::stoull(m[1]);
  });
  const std::string wav = "/tmp/tonewhirl-onset-errors.wav";
  const std::vector<std::uint64_t> asked = playClicks(wav, noteCount);
  setLogSink(nullptr);

  const std::vector<float> left = readLeft(wav);
  const auto frameOf = [&](std::uint64_t t) { return static_cast<double>(t - firstFrame) * 48000.0 / 1e9; };
  std::vector<double> errors;
  std::size_t next = 0;
  for (std::size_t i = 0; i < left.size() && next < asked.size(); ++i) {
    if (left[i] == 0.0f) continue;
    // Notes that share a frame make one click.
    while (next < asked.size() && frameOf(asked[next]) < static_cast<double>(i) + 2) {
      errors.push_back(static_cast<double>(i) - frameOf(asked[next]));
      ++next;
    }
  }
  std::sort(errors.begin(), errors.end());
  std::map<long, int> histogram;
  for (double e : errors) ++histogram[std::lround(std::floor(e * 4))];
  std::printf("notes %d, matched %zu\n", noteCount, errors.size());
  std::printf("onset error in samples: min %.3f, median %.3f, p99 %.3f, max %.3f\n", errors.front(),
              errors[errors.size() / 2], errors[errors.size() * 99 / 100], errors.back());
  for (const auto& [quarter, count] : histogram) {
    std::printf("  [%5.2f, %5.2f) %d\n", quarter / 4.0, (quarter + 1) / 4.0, count);
  }
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main() { return tonewhirl::run(400); }
