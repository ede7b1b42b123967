// SPDX-License-Identifier: ISC
// Kars on a private JACK server, for benchmarks that time a player until it
// plays: a watching client that notes when a player's first port shows (its
// first cycle follows within one period), and jalv launched until then.
#pragma once

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_harness.hpp"

extern char** environ;

namespace tonewhirl::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kKarsUri = "http://distrho.sf.net/plugins/Kars";
inline constexpr const char* kOurClient = "Tonewhirl Sound Host";
inline constexpr const char* kJalvClient = "jalv-kars";

// This process's environment, for the programs it starts.
inline std::vector<std::string> ourEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  return environment;
}

// A client of the bench's own that notes when a player's first port shows.
class PortWatch {
 public:
  PortWatch() {
    jack_set_error_function([](const char*) {});
    for (int i = 0; i < 200 && !client_; ++i) {
      client_ = jack_client_open("port-watch", JackNoStartServer, nullptr);
      if (!client_) std::this_thread::sleep_for(25ms);
    }
    if (!client_) throw std::runtime_error("the JACK server did not come up");
    jack_set_port_registration_callback(client_, registered, this);
    jack_activate(client_);
  }
  ~PortWatch() { jack_client_close(client_); }

  void expect(const std::string& clientName) {
    prefix_ = clientName + ":";
    seen_.store(false);
  }
  // Waits for the expected client's first port; the time it showed.
  Clock::time_point shown() {
    const auto deadline = Clock::now() + 30s;
    while (!seen_.load()) {
      if (Clock::now() > deadline) throw std::runtime_error("the player never showed up on the server");
      std::this_thread::sleep_for(200us);
    }
    return when_;
  }
  void waitGone(const std::string& clientName) {
    while (true) {
      const char** ports = jack_get_ports(client_, (clientName + ":").c_str(), nullptr, 0);
      const bool gone = !ports;
      jack_free(ports);
      if (gone) return;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  static void registered(jack_port_id_t id, int yes, void* self) {
    auto* watch = static_cast<PortWatch*>(self);
    const char* name = jack_port_name(jack_port_by_id(watch->client_, id));
    if (!yes || watch->seen_.load() || !name || std::string(name).rfind(watch->prefix_, 0) != 0) return;
    watch->when_ = Clock::now();
    watch->seen_.store(true);
  }

  jack_client_t* client_ = nullptr;
  std::string prefix_;
  Clock::time_point when_;
  std::atomic<bool> seen_{false};
};

// jalv from its launch until its Kars plays, in milliseconds.
inline double jalvStart(PortWatch& watch) {
  watch.expect(kJalvClient);
  const auto launched = Clock::now();
  // jalv plays from its activation on and ends when its standard input does.
  harness::Child jalv({"/usr/bin/jalv", "-x", "-n", kJalvClient, kKarsUri}, ourEnvironment(), {});
  const double ms = std::chrono::duration<double, std::milli>(watch.shown() - launched).count();
  jalv.waitForExit();
  watch.waitGone(kJalvClient);
  return ms;
}

}  // namespace tonewhirl::bench
