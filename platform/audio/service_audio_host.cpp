#include "platform/audio/service_audio_host.hpp"

#include "platform/audio/graph_engine.hpp"
#include "platform/audio/jack_output.hpp"
#include "platform/audio/null_output.hpp"

namespace tonewhirl {
namespace {

constexpr const char* kJackClientName = "Tonewhirl Sound Host";

}  // namespace

std::unique_ptr<OutputDevice> makeOutput(AudioOutputChoice choice) {
  if (choice == AudioOutputChoice::null) return std::make_unique<NullOutput>();
  auto jack = std::make_unique<JackOutput>(kJackClientName);
  // With --audio jack a missing server is the engine's start failure.
  if (jack->connected() || choice == AudioOutputChoice::jack) return jack;
  return std::make_unique<NullOutput>(/*watchForJack=*/true);
}

double outputSampleRate(AudioOutputChoice choice) {
  const double rate = makeOutput(choice)->sampleRate();
  return rate > 0 ? rate : NullOutput::kSampleRate;
}

ServiceAudioHost::ServiceAudioHost(AudioOptions options, MainQueue& mainQueue)
    : options_(std::move(options)), mainQueue_(mainQueue), instruments_(RenderLimits{}) {}

// Instruments are made for the rate the next engine will run at.
void ServiceAudioHost::instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) {
  RenderLimits limits = instruments_.limits();
  limits.sampleRate = options_.customOutput ? options_.customOutput()->sampleRate() : outputSampleRate(options_.output);
  instruments_.instantiate(entry, limits, std::move(completion));
}

std::unique_ptr<AudioEngine> ServiceAudioHost::createEngine() {
  std::unique_ptr<OutputDevice> output = options_.customOutput ? options_.customOutput() : makeOutput(options_.output);
  return std::make_unique<GraphEngine>(std::move(output), mainQueue_, options_.mixRecorder);
}

}  // namespace tonewhirl
