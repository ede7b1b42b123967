// SPDX-License-Identifier: ISC
// The render path as the service runs it (rack, engine, real instrument,
// taps, recording), driven cycle by cycle from the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>

#include "../core/fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/graph_engine.hpp"
#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/offline_output.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace {

// Counts what the flagged thread allocates and locks while it renders.
thread_local bool tCounting = false;
std::atomic<int> gAllocations{0};
std::atomic<int> gBlockingLocks{0};

void* countedAllocation(std::size_t size) {
  if (tCounting) ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Every form that the deletes above may free, so that none comes from
// elsewhere (a sanitizer's own operator new, freed here with free()).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tCounting) ++gBlockingLocks;
  return next(mutex);
}

namespace tonewhirl {
namespace {

std::unique_ptr<InstrumentUnit> instantiateNamed(AudioHost& host, const std::string& name) {
  for (const CatalogueEntry& entry : InstrumentCatalogue(host)) {
    if (entry.name == name) return instantiateInstrument(host, entry);
  }
  throw std::runtime_error(name + " is not installed");
}

class RenderPathTest : public ::testing::Test {
 protected:
  void load(const std::string& name) { rack_.loadUnit(instantiateNamed(host_, name), name, SoundHostConfig{}); }
  void loadAtLevel(const std::string& name, double level) {
    load(name);
    SoundHostConfig config;
    config.plugin = name;
    config.level = level;
    rack_.applyConfig(config);
  }

  // The engine's latest output, which the test drives.
  OfflineOutput& output() { return *output_; }

  testing::InlineMainQueue mainQueue_;

  testing::FakeWindows windows_;
  OfflineOutput* output_ = nullptr;
  // The recording is part of the render path; its file is of no interest.
  ServiceAudioHost host_{AudioOptions{AudioOutputChoice::null, std::make_shared<MixRecorder>("/dev/null", 48000),
                                      [this] {
                                        auto output = std::make_unique<OfflineOutput>(48000, 0.005);
                                        output_ = output.get();
                                        return output;
                                      }},
                         mainQueue_};
  GVariantStateArchiver archiver_;
  InstrumentRack rack_{host_, archiver_, mainQueue_, windows_};
};

TEST_F(RenderPathTest, RenderingAllocatesNothingAndNeverWaitsForALock) {
  for (const char* name : {"Testbed: Click", "Tonewhirl: Whirl"}) {
    load(name);
    std::uint64_t now = 1'000'000'000;
    std::vector<SoundHostEvent> notes;
    notes.reserve(300);
    for (int i = 0; i < 300; ++i) notes.push_back({now + static_cast<std::uint64_t>(i) * 1'000'000, {0x90, 60, 100}});
    rack_.enqueueMidi(notes);
    rack_.panic();
    rack_.enqueueMidi(notes);

    gAllocations = 0;
    gBlockingLocks = 0;
    tCounting = true;
    for (std::uint32_t frames : {64u, 256u, 1024u, 1u, 1000u}) {
      for (int cycle = 0; cycle < 50; ++cycle, now += frames * 1'000'000'000ull / 48000) output().render(now, frames);
    }
    tCounting = false;
    EXPECT_EQ(gAllocations.load(), 0) << name;
    EXPECT_EQ(gBlockingLocks.load(), 0) << name;
    EXPECT_TRUE(rack_.queue().pendingEvents().empty()) << name << ": everything was delivered";
  }
}

TEST_F(RenderPathTest, RestoringWhilePlayingAllocatesNothingAndNeverWaitsOnTheRenderThread) {
  // Whirl restores beside run(); Memo's restore holds renders off.
  for (const char* name : {"Tonewhirl: Whirl", "Testbed: Memo"}) {
    load(name);
    const std::vector<std::uint8_t> sound = rack_.captureState();
    gAllocations = 0;
    gBlockingLocks = 0;
    std::atomic<bool> playing{true};
    std::thread render([&] {
      std::uint64_t now = 1'000'000'000;
      tCounting = true;
      while (playing) {
        output().render(now, 256);
        now += 256ull * 1'000'000'000 / 48000;
      }
      tCounting = false;
    });
    for (int i = 0; i < 10; ++i) {
      rack_.enqueueMidi({{0, {0x90, 60, 100}}, {0, {0x80, 60, 0}}});
      rack_.restoreState(sound);
    }
    playing = false;
    render.join();
    EXPECT_EQ(gAllocations.load(), 0) << name;
    EXPECT_EQ(gBlockingLocks.load(), 0) << name;
  }
}

// The same on a JACK server's own process thread, which starts counting at
// its first render.
TEST(JackRenderPathTest, RestoringWhilePlayingAllocatesNothingOnTheServersThread) {
  testing::TempFolder folder;
  harness::DummyJackServer jack(folder, 256);
  jack_client_close(jack.openClient("probe"));  // the server answers
  testing::InlineMainQueue mainQueue;
  mainQueue.dropForeignWork = true;  // the server's latency reports
  testing::FakeWindows windows;
  ServiceAudioHost host(AudioOptions{AudioOutputChoice::jack, nullptr, nullptr}, mainQueue);
  GVariantStateArchiver archiver;
  InstrumentRack rack(host, archiver, mainQueue, windows);
  for (const char* name : {"Tonewhirl: Whirl", "Testbed: Memo"}) {
    std::unique_ptr<InstrumentUnit> unit = instantiateNamed(host, name);
    std::atomic<bool> counting{false};
    unit->addRenderObserver([&counting](InstrumentUnit::RenderStage, std::uint64_t, std::uint32_t) {
      tCounting = true;
      counting = true;
    });
    rack.loadUnit(std::move(unit), name, SoundHostConfig{});
    ASSERT_TRUE(rack.status().running) << rack.status().problem.value_or("");
    while (!counting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<std::uint8_t> sound = rack.captureState();
    gAllocations = 0;
    gBlockingLocks = 0;
    for (int i = 0; i < 10; ++i) {
      rack.enqueueMidi({{0, {0x90, 60, 100}}, {0, {0x80, 60, 0}}});
      rack.restoreState(sound);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(gAllocations.load(), 0) << name;
    EXPECT_EQ(gBlockingLocks.load(), 0) << name;
    EXPECT_GT(rack.status().midiPlayed, 0) << name;
    rack.unload();  // its observer writes to counting until then
  }
}

TEST_F(RenderPathTest, LevelScalesTheMixAndTheMeterSeesTheInstrument) {
  loadAtLevel("Testbed: Click", 0.25);
  rack_.enqueueMidi({{0, {0x90, 60, 100}}});
  output().render(1'000'000'000, 256);
  EXPECT_EQ(output().left()[0], 0.25f);
  EXPECT_EQ(output().right()[0], 0.25f);
  rack_.unload();  // the meter tap hands over what it holds as the engine goes
  const SoundHostStatus status = rack_.status();
  ASSERT_TRUE(status.peakDecibels);
  EXPECT_DOUBLE_EQ(*status.peakDecibels, 0.0) << "metered before the mixer's volume";
  EXPECT_EQ(status.bufferFrames, 256);
}

// Every frame of a cycle, whatever its length, on both channels of a mono
// instrument, scaled by the level.
TEST_F(RenderPathTest, AMonoInstrumentPlaysOnBothChannelsAtTheLevelInEveryFrame) {
  loadAtLevel("Testbed: Drone", 0.5);
  // The drone's sine, as it computes it.
  const double step = 2.0 * std::numbers::pi * 220.0 / 48000;
  double phase = 0;
  std::uint64_t now = 1'000'000'000;
  for (const std::uint32_t frames : {13u, 256u, 1u, 7u}) {
    output().render(now, frames);
    now += frames * 1'000'000'000ull / 48000;
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float expected = 0.5f * static_cast<float>(0.1 * std::sin(phase));
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
      ASSERT_EQ(output().left()[i], expected) << frames << " frames, frame " << i;
      ASSERT_EQ(output().right()[i], expected) << frames << " frames, frame " << i;
    }
  }
}

}  // namespace
}  // namespace tonewhirl
