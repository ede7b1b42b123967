// SPDX-License-Identifier: ISC
// How long a client waits for an answer when the service it reaches has
// just stopped (the last session ended) or just crashed, against opening a
// session with a service already running and with no service at all.
// Everything goes through the client library's openOrLaunch, as
// soundhostctl does; rounds interleave the four cases.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/connection.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace harness;

constexpr int kRounds = 15;
constexpr auto kLaunchTimeout = std::chrono::seconds(10);

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench {
 public:
  // A status answered, from a session opened as soundhostctl opens one.
  double answered() {
    const auto start = Clock::now();
    SoundHostConnection session = SoundHostConnection::openOrLaunch(socket(), SOUNDHOST_BINARY, "", kLaunchTimeout);
    session.request(SoundHostRequest::status());
    const double ms = millisecondsSince(start);
    held_.emplace_back(std::move(session));
    return ms;
  }

  // Ends every session held; the service stops with the last one.
  void letGo() { held_.clear(); }

  // A service of ours playing an instrument, then crashed on purpose: an
  // instrument's crash costs only its own process, so the service itself
  // is sent the signal.
  void crashService() {
    SoundHostConnection session = SoundHostConnection::openOrLaunch(socket(), SOUNDHOST_BINARY, "", kLaunchTimeout);
    SoundHostConfig config;
    config.plugin = "Testbed: Click";
    const SoundHostStatus started = session.request(SoundHostRequest::start(config)).status;
    kill(static_cast<pid_t>(std::stoll(started.instance)), SIGSEGV);  // the instance starts with its pid
    try {
      while (true) session.request(SoundHostRequest::status());
    } catch (const ConnectionError&) {
    }
  }

  void waitUntilGone() {
    while (std::filesystem::exists(socket())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::string socket() const { return folder_ / "s.sock"; }

  TempFolder folder_;
  std::vector<SoundHostConnection> held_;
};

void report(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("  %-46s min %8.1f ms   median %8.1f ms\n", name, times.front(), times[times.size() / 2]);
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  setenv("LV2_PATH", BENCH_LV2_PATH, 1);
  std::printf(
      "reconnect_bench: a new session's first status answered, through openOrLaunch as soundhostctl does.\n"
      "  running:      a service already runs (reference)\n"
      "  none:         no service runs; one is started (reference)\n"
      "  just stopped: asked the moment the last session ended\n"
      "  after crash:  asked the moment the service crashed (SIGSEGV) while playing Testbed: Click\n"
      "%d interleaved rounds.\n",
      kRounds);
  Bench bench;
  std::vector<double> running, none, stopped, crashed;
  for (int round = 0; round < kRounds; ++round) {
    none.push_back(bench.answered());
    running.push_back(bench.answered());
    bench.letGo();
    stopped.push_back(bench.answered());
    bench.letGo();
    bench.waitUntilGone();
    bench.crashService();
    crashed.push_back(bench.answered());
    bench.letGo();
    bench.waitUntilGone();
  }
  report("running (reference)", running);
  report("none, a service started (reference)", none);
  report("just stopped", stopped);
  report("after a crash", crashed);
  return 0;
}
