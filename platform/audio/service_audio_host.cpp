// SPDX-License-Identifier: ISC
#include "platform/audio/service_audio_host.hpp"

#include "platform/audio/graph_engine.hpp"
#include "platform/audio/jack_output.hpp"
#include "platform/audio/null_output.hpp"

namespace tonewhirl {
namespace {

// Picks the output device for a choice and makes instruments and engines agree on a sample rate.
// instantiate gets its rate from nextOutputRate, which may open a device and park it in next_;
// createEngine then takes the parked device, or opens one when there is none. The two run on
// different threads, so next_ is touched only under its lock.
constexpr const char* kJackClientName = "Tonewhirl Sound Host";

}  // namespace

const char* audioChoiceName(AudioOutputChoice choice) {
  switch (choice) {
    case AudioOutputChoice::jack:
      return "jack";
    case AudioOutputChoice::null:
      return "null";
    case AudioOutputChoice::automatic:
      break;
  }
  return "auto";
}

// Compares against audioChoiceName itself, so both directions share one set of spellings: "jack"
// gives jack, "JACK" gives nothing.
std::optional<AudioOutputChoice> audioChoiceNamed(const std::string& name) {
  for (const AudioOutputChoice choice :
       {AudioOutputChoice::automatic, AudioOutputChoice::jack, AudioOutputChoice::null}) {
    if (name == audioChoiceName(choice)) return choice;
  }
  if (name.empty()) return AudioOutputChoice::automatic;
  return std::nullopt;
}

std::unique_ptr<OutputDevice> makeOutput(AudioOutputChoice choice) {
  if (choice == AudioOutputChoice::null) return std::make_unique<NullOutput>();
  auto jack = std::make_unique<JackOutput>(kJackClientName);
  // With --audio jack a missing server is the engine's start failure.
  if (jack->connected() || choice == AudioOutputChoice::jack) return jack;
  return std::make_unique<NullOutput>(/*watchForJack=*/true);
}

// The output lives only until its rate is read. A rate of 0 or less becomes the null output's
// 48000.
double outputSampleRate(AudioOutputChoice choice) {
  const double rate = makeOutput(choice)->sampleRate();
  return rate > 0 ? rate : NullOutput::kSampleRate;
}

ServiceAudioHost::ServiceAudioHost(AudioOptions options, MainQueue& mainQueue, std::string catalogueCache)
    : options_(std::move(options)), mainQueue_(mainQueue), instruments_(RenderLimits{}, std::move(catalogueCache)) {}

std::unique_ptr<OutputDevice> ServiceAudioHost::makeEngineOutput() const {
  return options_.customOutput ? options_.customOutput() : makeOutput(options_.output);
}

// Moving out leaves next_ empty, so a parked output reaches one caller at most.
std::unique_ptr<OutputDevice> ServiceAudioHost::NextOutput::take() {
  std::lock_guard<std::mutex> guard(lock);
  return std::move(output);
}

// A rate set in advance wins, then that of a connected server; only after both is a device opened.
// It is opened with the lock held, so a createEngine at that moment waits for it, and later
// instruments reuse it until it is taken.
double ServiceAudioHost::nextOutputRate() {
  if (instrumentRate_) return *instrumentRate_;
  if (!options_.customOutput && options_.output != AudioOutputChoice::null) {
    if (const std::optional<double> rate = JackOutput::connectedServerRate(); rate && *rate > 0) return *rate;
  }
  std::lock_guard<std::mutex> guard(next_->lock);
  if (!next_->output) next_->output = makeEngineOutput();
  const double rate = next_->output->sampleRate();
  return rate > 0 ? rate : NullOutput::kSampleRate;
}

void ServiceAudioHost::instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) {
  // The plug-ins' data is read while the output opens for its rate.
  instruments_.readAhead();
  RenderLimits limits = instruments_.limits();
  limits.sampleRate = nextOutputRate();
  // An instrument that didn't load gets no engine: its output goes at once.
  instruments_.instantiate(entry, limits,
                           [next = next_, completion = std::move(completion)](std::unique_ptr<InstrumentUnit> unit,
                                                                              std::exception_ptr error) {
                             // Dropping the returned pointer closes the parked output before
                             // completion runs. The callback holds next, not this, so it doesn't
                             // need the host alive.
                             if (!unit) next->take();
                             completion(std::move(unit), std::move(error));
                           });
}

std::unique_ptr<AudioEngine> ServiceAudioHost::createEngine() {
  std::unique_ptr<OutputDevice> output = next_->take();
  if (!output) output = makeEngineOutput();
  return std::make_unique<GraphEngine>(std::move(output), mainQueue_, options_.mixRecorder, renderBegan_);
}

}  // namespace tonewhirl
