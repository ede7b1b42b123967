// SPDX-License-Identifier: ISC
// The render cycle's cost with a full queue of MIDI that is not due yet,
// beside the same cycle with an empty queue: two racks playing the Click
// instrument offline at 256 frames, measured in turns.
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "bench/ratio_line.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/offline_output.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/log/log.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {
namespace {

constexpr std::uint32_t kFrames = 256;
constexpr int kCyclesPerTurn = 500;
constexpr int kTurns = 21;
constexpr std::uint64_t kCycleNs = kFrames * 1'000'000'000ull / 48000;

struct OfflineRack {
  testing::InlineMainQueue mainQueue;
  testing::FakeWindows windows;
  OfflineOutput* output = nullptr;
  ServiceAudioHost host{AudioOptions{AudioOutputChoice::null, nullptr,
                                     [this] {
                                       auto made = std::make_unique<OfflineOutput>(48000, 0.005);
                                       output = made.get();
                                       return made;
                                     }},
                        mainQueue};
  GVariantStateArchiver archiver;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  std::uint64_t now = 1'000'000'000;

  OfflineRack() {
    for (const CatalogueEntry& entry : InstrumentCatalogue(host)) {
      if (entry.name != "Testbed: Click") continue;
      rack.loadUnit(instantiateInstrument(host, entry), entry.name, SoundHostConfig{});
      return;
    }
    throw std::runtime_error("Testbed: Click is not installed; put the build's lv2 folder on LV2_PATH");
  }
  ~OfflineRack() { rack.unload(); }

  // Median cost of a cycle, in microseconds: each cycle timed alone, so
  // that a preemption spoils one cycle, not the turn.
  double turn() {
    std::vector<double> cycles;
    cycles.reserve(kCyclesPerTurn);
    for (int i = 0; i < kCyclesPerTurn; ++i, now += kCycleNs) {
      const auto began = std::chrono::steady_clock::now();
      output->render(now, kFrames);
      cycles.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    return bench::spreadOf(std::move(cycles)).median;
  }
};

void measure() {
  OfflineRack empty, pending;
  // An hour ahead: never due while measured, so every cycle walks them all.
  std::vector<SoundHostEvent> later;
  for (std::uint64_t i = 0; i < MIDIScheduleQueue::kDefaultCapacity; ++i) {
    later.push_back({pending.now + 3'600'000'000'000ull + i * 1000, {0x90, 60, 100}});
  }
  pending.rack.enqueueMidi(later);
  empty.turn();
  pending.turn();

  std::vector<double> withEvents, without, extra;
  for (int t = 0; t < kTurns; ++t) {
    // Alternate which goes first, so neither always finds the caches warm.
    const bool pendingFirst = t % 2;
    const double a = pendingFirst ? pending.turn() : empty.turn();
    const double b = pendingFirst ? empty.turn() : pending.turn();
    withEvents.push_back(pendingFirst ? a : b);
    without.push_back(pendingFirst ? b : a);
    extra.push_back(withEvents.back() - without.back());
  }
  const bench::Spread p = bench::spreadOf(withEvents), e = bench::spreadOf(without), d = bench::spreadOf(extra);
  std::printf("render cycle of %u frames, %d turns of %d cycles:\n", kFrames, kTurns, kCyclesPerTurn);
  std::printf("  4096 events pending: min %.3f us, median %.3f us\n", p.min, p.median);
  std::printf("  empty queue:         min %.3f us, median %.3f us\n", e.min, e.median);
  std::printf("  the pending events cost: min %.3f us, median %.3f us (goal: within 3 us)\n", d.min, d.median);
  bench::printRatio("render_4096_pending_us", p, e);
}

int run() {
  setLogSink([](LogLevel, const std::string&, const std::string&) {});
  measure();
  setLogSink(nullptr);
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main() { return tonewhirl::run(); }
