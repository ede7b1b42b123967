// SPDX-License-Identifier: ISC
// A real PipeWire for tests: its own daemon in the test's runtime folder,
// no session manager, one null sink as the physical playback ports. This
// process's JACK clients and the programs it starts reach it through
// PipeWire's JACK library.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl::harness {

inline constexpr const char* kPipeWireJackDir = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";

class PrivatePipeWire {
 public:
  static bool installed() {
    return std::filesystem::exists("/usr/bin/pipewire") && std::filesystem::exists("/usr/bin/pw-cli") &&
           std::filesystem::exists(std::string(kPipeWireJackDir) + "/libjack.so.0");
  }

  explicit PrivatePipeWire(const TempFolder& folder)
      : daemon_({"/usr/bin/pipewire"}, testEnvironment(folder), Redirects{.err = folder / "pipewire.log"}) {
    setenv("PIPEWIRE_RUNTIME_DIR", folder.path().c_str(), 1);
    setenv("LD_LIBRARY_PATH", kPipeWireJackDir, 1);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!std::filesystem::exists(folder / "pipewire-0") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Without a session manager nobody gives the sink its ports: it makes
    // them itself from its channel positions.
    Child sink({"/usr/bin/pw-cli", "create-node", "adapter",
                "{ factory.name=support.null-audio-sink node.name=test-sink media.class=Audio/Sink "
                "object.linger=true audio.position=[FL FR] "
                "adapter.auto-port-config={ mode=dsp monitor=false position=preserve } }"},
               testEnvironment(folder), Redirects{.err = folder / "pw-cli.log"});
    sinkCreated_ = sink.waitForExit() == 0;
  }
  ~PrivatePipeWire() {
    kill(daemon_.pid(), SIGTERM);
    daemon_.waitForExit();
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
  }
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  bool sinkCreated() const { return sinkCreated_; }

 private:
  Child daemon_;
  bool sinkCreated_ = false;
};

}  // namespace tonewhirl::harness
