// SPDX-License-Identifier: ISC
// Instruments and the render path: catalogue listing, instantiation, and
// the host's own cost per render cycle (MIDI hand-over, observers, ports,
// mixer, taps) with the Click instrument, whose own work is next to nothing.
#include <benchmark/benchmark.h>

#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/offline_output.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/log/log.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {
namespace {

using testing::FakeWindows;
using testing::InlineMainQueue;

InlineMainQueue mainQueue;

FakeWindows windows;

// Builds a fresh catalogue on each call and searches it in order, so the first entry with exactly
// this name wins. The entry is returned by value because the catalogue is a temporary that dies
// with the loop.
CatalogueEntry entryNamed(AudioHost& host, const std::string& name) {
  for (const CatalogueEntry& entry : InstrumentCatalogue(host)) {
    if (entry.name == name) return entry;
  }
  throw std::runtime_error(name + " is not installed; put the build's lv2 folder on LV2_PATH");
}

void BM_InstrumentCatalogue(benchmark::State& state) {
  // The host is made once, ahead of the loop, so that its start-up isn't part of the listing time.
  ServiceAudioHost host(AudioOptions{AudioOutputChoice::null, nullptr, nullptr}, mainQueue);
  std::size_t count = 0;
  for (auto _ : state) count = InstrumentCatalogue(host).size();
  state.counters["instruments"] = static_cast<double>(count);
}
BENCHMARK(BM_InstrumentCatalogue)->Unit(benchmark::kMillisecond);

// BM_Instantiate uses its argument as an index into this list, so the list and the DenseRange
// below must change together.
const char* const kInstruments[] = {"falkTX: Kars",
                                    "Sean Bolton, falkTX: Nekobi",
                                    "Robin Gareus: setBfree DSP Tonewheel Organ",
                                    "rncbc aka. Rui Nuno Capela: synthv1",
                                    "Tonewhirl: Whirl",
                                    "Testbed: Click"};

void BM_Instantiate(benchmark::State& state) {
  ServiceAudioHost host(AudioOptions{AudioOutputChoice::null, nullptr, nullptr}, mainQueue);
  const CatalogueEntry entry = entryNamed(host, kInstruments[state.range(0)]);
  state.SetLabel(entry.name);
  for (auto _ : state) {
    auto unit = instantiateInstrument(host, entry);
    state.PauseTiming();
    // Destroys the unit while the clock is paused. Left to the end of the scope, the destructor
    // would run after ResumeTiming and count as instantiation time.
    unit.reset();
    state.ResumeTiming();
  }
}
// DenseRange includes both ends: 0 to 5 covers the six names.
BENCHMARK(BM_Instantiate)->DenseRange(0, 5)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HostCycle(benchmark::State& state) {
  // Swallows log lines so that printing them doesn't weigh on the cycle times.
  setLogSink([](LogLevel, const std::string&, const std::string&) {});
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  // Set by the factory below when the host calls it. The host gets the ownership, so this pointer
  // is good only while the host lives.
  OfflineOutput* output = nullptr;
  ServiceAudioHost host(AudioOptions{AudioOutputChoice::null, nullptr,
                                     [&output] {
                                       auto made = std::make_unique<OfflineOutput>(48000, 0.005);
                                       output = made.get();
                                       return made;
                                     }},
                        mainQueue);
  GVariantStateArchiver archiver;
  InstrumentRack rack(host, archiver, mainQueue, windows);
  const CatalogueEntry click = entryNamed(host, "Testbed: Click");
  rack.loadUnit(instantiateInstrument(host, click), click.name, SoundHostConfig{});

  // The ull factor makes the product 64 bits wide. 256 frames give 5,333,333 ns, with the fraction
  // dropped.
  const std::uint64_t cycleNs = frames * 1'000'000'000ull / 48000;
  std::uint64_t now = 1'000'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    // Half a cycle past the start puts the note inside the block about to be rendered, near frame
    // 128 of 256. Queueing is done with the clock paused, so only what render() does with the note
    // is measured.
    rack.enqueueMidi({{now + cycleNs / 2, {0x90, 60, 100}}});  // one note in every cycle
    state.ResumeTiming();
    output->render(now, frames);
    // Moves on by the same length the note's time was taken from, so cycles follow each other
    // without gaps.
    now += cycleNs;
  }
  // Audio seconds rendered per second of work: 100 means the host uses 1 %
  // of every cycle.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frames / 48000.0, benchmark::Counter::kIsRate);
  // Unloads while the host, its output and the archiver still exist.
  rack.unload();
  setLogSink(nullptr);
}
BENCHMARK(BM_HostCycle)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tonewhirl
