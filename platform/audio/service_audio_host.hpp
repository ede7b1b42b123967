// SPDX-License-Identifier: ISC
// The audio host the service runs with: LV2 instruments, and engines that
// play through JACK or the null output.
//
// Threads: findInstruments and instantiate on the message thread;
// createEngine on the main thread.
//
// An instrument is made for the rate of the output the next engine plays
// on: the rate of the server our engine is connected to, or, with no
// engine, of the output opened for the next one as the instrument is asked
// for and kept for that engine. A start opens no connection to the sound
// server just to read its rate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/output_device.hpp"
#include "platform/loop/main_queue.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

enum class AudioOutputChoice { automatic, jack, null };

// The choice as --audio names it ("auto", "jack", "null"), and back;
// nothing for a name that is none of them (empty is "auto").
const char* audioChoiceName(AudioOutputChoice choice);
std::optional<AudioOutputChoice> audioChoiceNamed(const std::string& name);

struct AudioOptions {
  AudioOutputChoice output = AudioOutputChoice::automatic;
  std::shared_ptr<MixSink> mixRecorder;  // the final mix, when recording
  // Set: every engine plays on what this makes instead (offline rendering).
  std::function<std::unique_ptr<OutputDevice>()> customOutput;
};

// The output an engine plays on now, and its rate (the null output's when
// nothing answers). Main thread.
std::unique_ptr<OutputDevice> makeOutput(AudioOutputChoice choice);
double outputSampleRate(AudioOutputChoice choice);

class ServiceAudioHost final : public AudioHost {
 public:
  // catalogueCache: where the installed plug-ins' names are kept between
  // runs; empty for nowhere.
  ServiceAudioHost(AudioOptions options, MainQueue& mainQueue, std::string catalogueCache = {});

  std::vector<CatalogueEntry> findInstruments() override { return instruments_.findInstruments(); }
  // Has the plug-ins' data read now, on the instruments' thread.
  void readAhead() { instruments_.readAhead(); }
  void instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) override;
  std::unique_ptr<AudioEngine> createEngine() override;
  // Main thread, once no engine plays any more: completes the recording.
  void finishRecording() { options_.mixRecorder.reset(); }

  // Before anything is made. Every engine says here when its render under
  // way began (0 between renders), for a watch in another process.
  void tellRenderStartsIn(std::atomic<std::uint64_t>& renderBegan) { renderBegan_ = &renderBegan; }
  // Before anything is made: instruments are made for this rate, known from
  // elsewhere, and no output is opened to learn it.
  void makeInstrumentsFor(double sampleRate) { instrumentRate_ = sampleRate; }

 private:
  struct NextOutput {
    std::mutex lock;
    std::unique_ptr<OutputDevice> output;  // opened for an instrument being made
    std::unique_ptr<OutputDevice> take();
  };
  std::unique_ptr<OutputDevice> makeEngineOutput() const;
  double nextOutputRate();

  AudioOptions options_;
  std::atomic<std::uint64_t>* renderBegan_ = nullptr;
  std::optional<double> instrumentRate_;
  MainQueue& mainQueue_;
  Lv2InstrumentSource instruments_;
  std::shared_ptr<NextOutput> next_ = std::make_shared<NextOutput>();  // shared with late completions
};

}  // namespace tonewhirl
