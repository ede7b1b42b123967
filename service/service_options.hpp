// SPDX-License-Identifier: ISC
// The service's command line.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/audio/service_audio_host.hpp"

namespace tonewhirl {

struct ServiceOptions {
  std::string serviceId;   // resolved: option, environment or default
  std::string socketPath;  // as given; empty means the usual place
  AudioOutputChoice audio;
  std::string recordPath;  // empty: no recording
  bool inProcess = false;  // the instrument in the service's own process
};

// A command line we can't follow; what() says why.
class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --help prints the usage and exits with status 0.
ServiceOptions parseServiceOptions(int argc, char** argv);

}  // namespace tonewhirl
