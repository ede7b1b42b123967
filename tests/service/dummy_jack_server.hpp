// SPDX-License-Identifier: ISC
// A real JACK server for tests: jackd with the dummy backend, under a
// private server name that this process's JACK clients then use.
#pragma once

#include <jack/jack.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/service/service_harness.hpp"

namespace tonewhirl::harness {

// Opens a client once a server answers (nothing after kPatience).
inline jack_client_t* openJackClient(const char* clientName) {
  jack_set_error_function([](const char*) {});  // quiet while the server comes up
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    jack_status_t status{};
    if (jack_client_t* client = jack_client_open(clientName, JackNoStartServer, &status)) return client;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// jackd -d dummy under a name of its own, gone with the object.
class DummyJackServer {
 public:
  // Servers of the same period answer under the same name, whatever their
  // rate, so one may stand in for another that stopped.
  DummyJackServer(const TempFolder& folder, std::uint32_t periodFrames, std::uint32_t sampleRate = 48000)
      : name_("tonewhirl-test-" + std::to_string(getpid()) + "-" + std::to_string(periodFrames)),
        server_({"/usr/bin/jackd", "-n", name_, "-d", "dummy", "-r", std::to_string(sampleRate), "-p",
                 std::to_string(periodFrames)},
                testEnvironment(folder), Redirects{.err = folder / "jackd.log"}) {
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  }
  ~DummyJackServer() {
    stop(SIGTERM);
    unsetenv("JACK_DEFAULT_SERVER");
  }

  // Ends the server with that signal and waits until it is gone.
  void stop(int signal) {
    if (!server_.running()) return;
    kill(server_.pid(), signal);
    server_.waitForExit();
  }

  jack_client_t* openClient(const char* clientName) { return openJackClient(clientName); }

 private:
  std::string name_;
  Child server_;
};

}  // namespace tonewhirl::harness
