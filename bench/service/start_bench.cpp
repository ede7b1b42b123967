// SPDX-License-Identifier: ISC
// What a start and a listing cost.
//
// start: from launching the service until Kars plays its first cycle on a
// private JACK server (dummy backend), against jalv from its launch until
// its Kars plays its first cycle on the same server. A client's ports are
// told to the other clients when it activates, and its first cycle follows
// within one period (5.3 ms here), so the moment our watching client hears
// of the player's first port stands for its first cycle. Rounds
// interleave, alternating which goes first.
//
// listInstruments with no bundle changed, against a status round trip on
// the same session and against loading a fresh lilv world and reading its
// plug-ins' classes and names (what every listing cost before), with the
// bundles on the usual path and with 400 more instruments beside them.
#include <fcntl.h>
#include <jack/jack.h>
#include <lilv/lilv.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_line.hpp"
#include "bench/service/kars_on_jack.hpp"
#include "client/connection.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using bench::Clock;
using bench::jalvStart;
using bench::kOurClient;
using bench::PortWatch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Enough that the cold first round and a start that lands a period late now
// and then leave the median alone.
constexpr int kStartRounds = 15;
constexpr int kListingRounds = 30;
constexpr int kExtraBundles = 400;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ourStart(PortWatch& watch, const std::string& socket) {
  watch.expect(kOurClient);
  const auto launched = Clock::now();
  SoundHostConnection session = SoundHostConnection::openOrLaunch(socket, SOUNDHOST_BINARY, "", 10s);
  SoundHostConfig config;
  config.plugin = "Kars";
  const SoundHostReply reply = session.request(SoundHostRequest::start(config));
  if (reply.error || !reply.status.running) throw std::runtime_error("the sound host didn't play Kars");
  const double ms = std::chrono::duration<double, std::milli>(watch.shown() - launched).count();
  session.close();
  while (fs::exists(socket)) std::this_thread::sleep_for(2ms);
  watch.waitGone(kOurClient);
  return ms;
}

// The old listing: a fresh world, every plug-in's class and name read.
double freshWorldListing() {
  const auto start = Clock::now();
  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
  LILV_FOREACH(plugins, i, plugins) {
    const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
    lilv_plugin_get_class(plugin);
    lilv_node_free(lilv_plugin_get_name(plugin));
    lilv_node_free(lilv_plugin_get_author_name(plugin));
  }
  lilv_world_free(world);
  return millisecondsSince(start);
}

// Instruments that need no library to be listed, each in a bundle of its own.
void writeBundles(const std::string& folder, int count) {
  for (int n = 0; n < count; ++n) {
    const fs::path bundle = fs::path(folder) / ("bench-" + std::to_string(n) + ".lv2");
    fs::create_directories(bundle);
    const std::string uri = "https://tonewhirl.com/bench/instrument-" + std::to_string(n);
    std::ofstream(bundle / "manifest.ttl") << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<" << uri
                                           << "> a lv2:Plugin ; lv2:binary <none.so> ; "
                                              "<http://www.w3.org/2000/01/rdf-schema#seeAlso> <plugin.ttl> .\n";
    std::ofstream(bundle / "plugin.ttl") << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<" << uri
                                         << "> a lv2:InstrumentPlugin ; "
                                            "<http://usefulinc.com/ns/doap#name> \"Bench "
                                         << n << "\" .\n";
  }
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bench::Spread spread() const { return bench::spreadOf(values); }
};

void report(const char* name, const Figures& figures, const Figures& reference) {
  const bench::Spread ours = figures.spread();
  std::printf("  %-44s min %8.2f ms   median %8.2f ms   ratio (median) %6.2f\n", name, ours.min, ours.median,
              ours.median / reference.spread().median);
}

// ratioKey names the RATIO line of the listing beside a fresh world.
void listings(const std::string& label, const std::string& ratioKey, const std::string& socket) {
  SoundHostConnection session = SoundHostConnection::openOrLaunch(socket, SOUNDHOST_BINARY, "", 10s);
  const std::size_t count = session.request(SoundHostRequest::listInstruments()).instruments->size();
  Figures listing, status, fresh;
  for (int round = 0; round < kListingRounds; ++round) {
    auto start = Clock::now();
    session.request(SoundHostRequest::listInstruments());
    listing.add(millisecondsSince(start));
    start = Clock::now();
    session.request(SoundHostRequest::status());
    status.add(millisecondsSince(start));
    fresh.add(freshWorldListing());
  }
  std::printf("listInstruments, nothing changed, %s (%zu instruments), %d rounds:\n", label.c_str(), count,
              kListingRounds);
  report("status round trip (reference)", status, status);
  report("fresh lilv world, as every listing was (ref.)", fresh, status);
  report("listInstruments", listing, status);
  std::printf("  listInstruments / fresh world: %.3f\n", listing.spread().median / fresh.spread().median);
  bench::printRatio(ratioKey, listing.spread(), fresh.spread());
  session.close();
  while (fs::exists(socket)) std::this_thread::sleep_for(2ms);
}

void startRounds(const std::string& socket) {
  PortWatch watch;
  Figures ours, theirs;
  for (int round = 0; round < kStartRounds; ++round) {
    if (round % 2 == 0) {
      ours.add(ourStart(watch, socket));
      theirs.add(jalvStart(watch));
    } else {
      theirs.add(jalvStart(watch));
      ours.add(ourStart(watch, socket));
    }
  }
  std::printf("start of Kars, launch to first cycle, same JACK server, %d interleaved rounds:\n", kStartRounds);
  report("jalv (reference)", theirs, theirs);
  report("sound host: launch, start, first cycle", ours, theirs);
  bench::printRatio("start_kars_ms", ours.spread(), theirs.spread());
}

int run() {
  harness::TempFolder folder;
  const std::string usualPath = BENCH_LV2_PATH;
  setenv("LV2_PATH", usualPath.c_str(), 1);
  const std::string server = "tonewhirl-start-bench-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  harness::Child jackd({"/usr/bin/jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"},
                       bench::ourEnvironment(), {});
  startRounds(folder / "s.sock");
  kill(jackd.pid(), SIGTERM);
  jackd.waitForExit();

  listings("usual path", "listing_usual_path_ms", folder / "s.sock");
  writeBundles(folder / "many", kExtraBundles);
  setenv("LV2_PATH", (usualPath + ":" + folder / "many").c_str(), 1);
  listings("usual path and " + std::to_string(kExtraBundles) + " more bundles",
           "listing_" + std::to_string(kExtraBundles) + "_more_bundles_ms", folder / "s.sock");
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main() {
  // The services' logs would drown the figures.
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDERR_FILENO);
  return tonewhirl::run();
}
