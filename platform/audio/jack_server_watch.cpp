// SPDX-License-Identifier: ISC
#include "platform/audio/jack_server_watch.hpp"

#include <jack/jack.h>

#include <chrono>
#include <optional>

namespace tonewhirl {
namespace {

constexpr auto kAskEvery = std::chrono::milliseconds(500);

bool serverAnswers() {
  // Without JackNoStartServer the probe could launch the very server it looks for.
  jack_client_t* probe = jack_client_open("Tonewhirl watch", JackNoStartServer, nullptr);
  if (!probe) return false;
  jack_client_close(probe);
  return true;
}

}  // namespace

// The first ask comes a while after the open that found no server, not at
// once: each ask is a client open, which attaches to libjack's metadata
// database that all the user's JACK programs share, and a process that
// dies in there (say, an instrument's crash) leaves it locked for them all.
JackServerWatch::JackServerWatch(std::function<void()> appeared)
    : appeared_(std::move(appeared)),
      thread_(
          "Tonewhirl server",
          [this]() -> std::optional<std::chrono::nanoseconds> {
            if (!serverAnswers()) return kAskEvery;
            appeared_();
            return std::nullopt;
          },
          kAskEvery) {}

}  // namespace tonewhirl
