#pragma once

#include <memory>

#include "rack/audio_hosting.hpp"

namespace tonewhirl {

// The audio host the service runs with.
std::unique_ptr<AudioHost> makeAudioHost();

}  // namespace tonewhirl
