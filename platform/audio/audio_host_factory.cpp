#include "platform/audio/audio_host_factory.hpp"

#include <stdexcept>

namespace tonewhirl {
namespace {

// Until instruments can be hosted there is nothing to list, so nothing is
// ever instantiated and no engine is ever built.
class NoInstrumentsHost final : public AudioHost {
 public:
  std::vector<CatalogueEntry> findInstruments() override { return {}; }
  void instantiate(const CatalogueEntry&, InstantiationCompletion completion) override {
    completion(nullptr, nullptr);
  }
  std::unique_ptr<AudioEngine> createEngine() override {
    throw std::logic_error("no audio engine is available");
  }
};

}  // namespace

std::unique_ptr<AudioHost> makeAudioHost() { return std::make_unique<NoInstrumentsHost>(); }

}  // namespace tonewhirl
