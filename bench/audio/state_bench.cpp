// SPDX-License-Identifier: ISC
// Saving and restoring instruments' sound. Per instrument: the blob's size,
// and capture and restore times beside GLib storing and parsing a plain
// byte array of that size (what serialization alone costs). For a few, the
// render cycles while restores run during play, beside equally long
// stretches without restores. This machine is noisy, so every figure and
// its reference are measured in the same loop, interleaved and repeated;
// min / median are printed. Needs LV2_PATH with the build's lv2 folder.
#include <glib.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/offline_output.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/log/log.hpp"
#include "platform/lv2/lv2_state.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRepetitions = 30;
constexpr int kRounds = 5;
constexpr int kRestoresPerRound = 50;
// Quick restores are repeated for longer, so that a stretch holds enough cycles.
constexpr auto kStretchAtLeast = std::chrono::milliseconds(100);
// Played between repetitions: instruments finish applying a restore in
// run() (setBfree ignores restores until then).
constexpr auto kSettle = std::chrono::milliseconds(10);
constexpr std::uint32_t kFrames = 256;
constexpr std::uint64_t kCycleNs = kFrames * 1'000'000'000ull / 48000;
constexpr std::uint64_t kCyclesPerNote = 32;
constexpr const char* kSampleKey = "http://samplv1.sourceforge.net/lv2#P101_SAMPLE_FILE";

using testing::FakeWindows;
using testing::InlineMainQueue;

struct Spread {
  double min, median;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return microseconds(Clock::now() - start);
}

// GLib alone: a byte array of the payload's size in a v, stored.
Bytes glibStore(const Bytes& payload) {
  GVariant* root = g_variant_ref_sink(
      g_variant_new_variant(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, payload.data(), payload.size(), 1)));
  Bytes bytes(g_variant_get_size(root));
  g_variant_store(root, bytes.data());
  g_variant_unref(root);
  return bytes;
}

// GLib alone: those bytes read back untrusted, checked as the archiver does.
bool glibParse(const Bytes& bytes) {
  GVariant* root = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE_VARIANT, bytes.data(), bytes.size(), FALSE, nullptr, nullptr));
  const bool normal = g_variant_is_normal_form(root);
  g_variant_unref(root);
  return normal;
}

// A second of a 440 Hz sine at half scale, for the sampler.
void writeSine(const std::string& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("can't write " + path);
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000.0));
  sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

// The render cycles of one stretch, in nanoseconds.
struct Stretch {
  std::vector<std::uint32_t> cycleNs;
  std::size_t silent = 0;  // cycles in which the instrument didn't render
  Clock::duration elapsed{};

  double maxMicroseconds() const { return *std::max_element(cycleNs.begin(), cycleNs.end()) / 1000.0; }
  double p99Microseconds() {
    const auto at = cycleNs.begin() + static_cast<std::ptrdiff_t>(cycleNs.size() * 99 / 100);
    std::nth_element(cycleNs.begin(), at, cycleNs.end());
    return *at / 1000.0;
  }
};

// One instrument in a rack on an offline output, as the service hosts it.
class Session {
 public:
  explicit Session(const std::string& name) {
    for (const CatalogueEntry& entry : InstrumentCatalogue(host_)) {
      if (entry.name != name) continue;
      std::unique_ptr<InstrumentUnit> unit = instantiateInstrument(host_, entry);
      unit_ = unit.get();
      // A render that met a restore never reaches the observers.
      unit_->addRenderObserver([this](InstrumentUnit::RenderStage stage, std::uint64_t, std::uint32_t) {
        if (stage == InstrumentUnit::RenderStage::preRender) ++renders_;
      });
      rack_.loadUnit(std::move(unit), entry.name, SoundHostConfig{});
      return;
    }
    throw std::runtime_error("not installed");
  }
  ~Session() { rack_.unload(); }

  InstrumentRack& rack() { return rack_; }
  InstrumentUnit& unit() { return *unit_; }

  // Renders back to back on a thread of its own while work runs here,
  // timing each cycle and playing a note now and then.
  Stretch renderDuring(const std::function<void()>& work) {
    Stretch stretch;
    std::atomic<bool> started{false}, stop{false};
    std::thread render([&] {
      for (std::uint64_t cycle = 0; !stop.load(std::memory_order_relaxed); ++cycle) {
        if (cycle == 1) started = true;
        if (cycle % kCyclesPerNote == 0) playNext();
        const std::uint64_t rendersBefore = renders_;
        const auto start = Clock::now();
        output_->render(hostTime_, kFrames);
        stretch.cycleNs.push_back(static_cast<std::uint32_t>((Clock::now() - start).count()));
        stretch.silent += renders_ == rendersBefore;
        hostTime_ += kCycleNs;
      }
    });
    while (!started) std::this_thread::yield();  // the work meets rendering from its start
    const auto start = Clock::now();
    work();
    stretch.elapsed = Clock::now() - start;
    stop = true;
    render.join();
    return stretch;
  }

 private:
  // Releases the note before last and starts the next, so a few sound at once.
  void playNext() {
    static constexpr std::uint8_t kKeys[] = {60, 64, 67, 72};
    const std::uint8_t off = kKeys[(notes_ + 2) % 4], on = kKeys[notes_ % 4];
    ++notes_;
    rack_.enqueueMidi({{0, {0x80, off, 0}}, {0, {0x90, on, 100}}});
  }

  InlineMainQueue mainQueue_;

  FakeWindows windows_;
  OfflineOutput* output_ = nullptr;
  ServiceAudioHost host_{AudioOptions{AudioOutputChoice::null, nullptr,
                                      [this] {
                                        auto output = std::make_unique<OfflineOutput>(48000, 0);
                                        output_ = output.get();
                                        return output;
                                      }},
                         mainQueue_};
  GVariantStateArchiver archiver_;
  InstrumentRack rack_{host_, archiver_, mainQueue_, windows_};
  InstrumentUnit* unit_ = nullptr;
  std::uint64_t renders_ = 0;  // render thread only
  std::uint64_t hostTime_ = 1'000'000'000;
  std::size_t notes_ = 0;
};

void printRow(const std::string& instrument, const std::string& figure, const std::string& ours,
              const std::string& reference, const std::string& theirs) {
  std::printf("%-28s %-24s %21s   %-28s %21s\n", instrument.c_str(), figure.c_str(), ours.c_str(), reference.c_str(),
              theirs.c_str());
}

std::string text(Spread s) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%9.1f / %9.1f", s.min, s.median);
  return buffer;
}

std::string shortName(const std::string& name) { return name.substr(name.rfind(": ") + 2); }

void giveSample(InstrumentUnit& unit, const std::string& wav) {
  StateDictionary state = unit.documentState().value();
  std::get<StateDictionary>(state[lv2_state_keys::properties].value)[kSampleKey] =
      StateDictionary{{"type", "http://lv2plug.in/ns/ext/atom#Path"}, {"value", wav}};
  unit.setDocumentState(state);
}

// Capture and restore through the rack, each beside GLib on as many bytes.
void measureCaptureAndRestore(Session& session, const std::string& label) {
  Bytes blob = session.rack().captureState();
  Bytes stored;
  std::vector<double> capture, restore, store, parse;
  int abnormal = 0;
  for (int i = 0; i < kRepetitions; ++i) {
    session.renderDuring([] { std::this_thread::sleep_for(kSettle); });
    capture.push_back(timed([&] { blob = session.rack().captureState(); }));
    store.push_back(timed([&] { stored = glibStore(blob); }));
    restore.push_back(timed([&] { session.rack().restoreState(blob); }));
    parse.push_back(timed([&] { abnormal += !glibParse(stored); }));
  }
  if (abnormal) std::fprintf(stderr, "GLib found %d stores not in normal form\n", abnormal);
  printRow(label, "state blob, bytes", std::to_string(blob.size()), "GLib v(ay) of it, bytes",
           std::to_string(stored.size()));
  printRow(label, "capture, us", text(spread(capture)), "GLib store, us", text(spread(store)));
  printRow(label, "restore, us", text(spread(restore)), "GLib parse, us", text(spread(parse)));
}

// Cycles while the blob is restored again and again, and as long without.
void measureCyclesWhileRestoring(Session& session, const std::string& label) {
  const Bytes blob = session.rack().captureState();
  std::vector<double> maxWith, maxWithout, p99With, p99Without;
  std::size_t restores = 0, silentWith = 0, silentWithout = 0, cyclesWith = 0, cyclesWithout = 0;
  for (int round = 0; round < kRounds; ++round) {
    Stretch with = session.renderDuring([&] {
      const auto start = Clock::now();
      for (int i = 0; i < kRestoresPerRound || Clock::now() - start < kStretchAtLeast; ++i, ++restores) {
        session.rack().restoreState(blob);
      }
    });
    Stretch without = session.renderDuring([&] { std::this_thread::sleep_for(with.elapsed); });
    maxWith.push_back(with.maxMicroseconds());
    maxWithout.push_back(without.maxMicroseconds());
    p99With.push_back(with.p99Microseconds());
    p99Without.push_back(without.p99Microseconds());
    silentWith += with.silent;
    silentWithout += without.silent;
    cyclesWith += with.cycleNs.size();
    cyclesWithout += without.cycleNs.size();
  }
  printRow(label, "cycle max, restoring", text(spread(maxWith)), "cycle max, not restoring", text(spread(maxWithout)));
  printRow(label, "cycle p99, restoring", text(spread(p99With)), "cycle p99, not restoring", text(spread(p99Without)));
  printRow(label, "silent cycles, restoring", std::to_string(silentWith) + " of " + std::to_string(cyclesWith),
           "silent cycles, not restoring", std::to_string(silentWithout) + " of " + std::to_string(cyclesWithout));
  printRow(label, "restores, all rounds", std::to_string(restores), "", "");
}

struct Instrument {
  const char* name;
  bool sampler;  // gets a state naming the sine first
  bool playing;  // also measured while it renders
};

const Instrument kInstruments[] = {
    {"Tonewhirl: Whirl", false, true},
    {"Testbed: Memo", false, true},
    {"falkTX: Kars", false, false},
    {"Sean Bolton, falkTX: Nekobi", false, false},
    {"Robin Gareus: setBfree DSP Tonewheel Organ", false, false},
    {"rncbc aka. Rui Nuno Capela: synthv1", false, false},
    {"rncbc aka. Rui Nuno Capela: samplv1", true, true},
};

int run() {
  // Instruments' state folders go under XDG_RUNTIME_DIR; keep them apart.
  std::string runtime = (std::filesystem::temp_directory_path() / "tonewhirl-state-bench-XXXXXX").string();
  if (!mkdtemp(runtime.data())) throw std::runtime_error("can't make a temporary folder");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string wav = runtime + "/sine.wav";
  writeSine(wav);
  // Every restore logs a line; only errors matter here.
  setLogSink([](LogLevel level, const std::string&, const std::string& line) {
    if (level != LogLevel::standard) std::fprintf(stderr, "%s\n", line.c_str());
  });

  std::printf(
      "min / median of %d interleaved repetitions for capture and restore; for cycles (%u frames), of %d rounds: "
      "restores back to back (at least %d, for at least %lld ms), then as long without\n\n",
      kRepetitions, kFrames, kRounds, kRestoresPerRound, static_cast<long long>(kStretchAtLeast.count()));
  printRow("instrument", "figure", "min /    median", "reference", "min /    median");
  for (const Instrument& instrument : kInstruments) {
    const std::string label = shortName(instrument.name);
    try {
      Session session(instrument.name);
      if (instrument.sampler) giveSample(session.unit(), wav);
      measureCaptureAndRestore(session, label);
      if (instrument.playing) measureCyclesWhileRestoring(session, label);
    } catch (const std::exception& e) {
      printRow(label, e.what(), "", "", "");
    }
  }
  setLogSink(nullptr);
  std::filesystem::remove_all(runtime);
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main() { return tonewhirl::run(); }
