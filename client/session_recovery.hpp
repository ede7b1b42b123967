// SPDX-License-Identifier: ISC
// Picking up after the sound host stopped unexpectedly (SessionLost): a
// fresh session with the instrument the application played, in the sound
// it last kept. What to keep, and when to recover, is the application's
// choice: the library keeps nothing itself.
//
// Threads: any, one at a time per session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.hpp"

namespace tonewhirl {

struct RecoveryPlan {
  std::string socketPath, serviceBinary, serviceId;
  std::chrono::milliseconds launchTimeout{10'000};
  SoundHostConfig config;                          // started again as it was
  std::optional<std::vector<std::uint8_t>> state;  // a captureState blob, restored when kept
};

// Opens a session (starting a service when none answers), starts the
// instrument and restores the state. Throws ConnectionError, or
// RecoveryError with the service's own sentence when the start or the
// restore is refused.
SoundHostConnection recoverSession(const RecoveryPlan& plan);

class RecoveryError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tonewhirl
