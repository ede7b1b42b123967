// The audio host the service runs with: LV2 instruments, and engines that
// play through JACK or the null output.
//
// Threads: findInstruments and instantiate on the message thread;
// createEngine on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/output_device.hpp"
#include "platform/loop/main_queue.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

enum class AudioOutputChoice { automatic, jack, null };

struct AudioOptions {
  AudioOutputChoice output = AudioOutputChoice::automatic;
  std::shared_ptr<MixRecorder> mixRecorder;  // the final mix, when recording
  // Set: every engine plays on what this makes instead (offline rendering).
  std::function<std::unique_ptr<OutputDevice>()> customOutput;
};

// The output an engine plays on now, and its rate (the null output's when
// nothing answers). Main thread.
std::unique_ptr<OutputDevice> makeOutput(AudioOutputChoice choice);
double outputSampleRate(AudioOutputChoice choice);

class ServiceAudioHost final : public AudioHost {
 public:
  ServiceAudioHost(AudioOptions options, MainQueue& mainQueue);

  std::vector<CatalogueEntry> findInstruments() override { return instruments_.findInstruments(); }
  void instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) override;
  std::unique_ptr<AudioEngine> createEngine() override;
  // Main thread, once no engine plays any more: completes the recording.
  void finishRecording() { options_.mixRecorder.reset(); }

 private:
  AudioOptions options_;
  MainQueue& mainQueue_;
  Lv2InstrumentSource instruments_;
};

}  // namespace tonewhirl
