// The render path as the service runs it (rack, engine, real instrument,
// taps, recording), driven cycle by cycle from the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "../core/fakes.hpp"
#include "platform/audio/graph_engine.hpp"
#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"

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

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tCounting) ++gBlockingLocks;
  return next(mutex);
}

namespace tonewhirl {
namespace {

// An output whose cycles the test runs itself.
class ManualOutput final : public OutputDevice {
 public:
  double sampleRate() const override { return 48000; }
  double latencySeconds() const override { return 0.005; }
  std::uint32_t maxBlockFrames() const override { return 1024; }
  void start(RenderCallback render) override { render_ = std::move(render); }
  void stop() override { render_ = nullptr; }
  bool isRunning() const override { return render_ != nullptr; }
  void onConfigurationChange(std::function<void()>) override {}

  void cycle(std::uint64_t hostTime, std::uint32_t frames) { render_(hostTime, frames, left_, right_); }
  float left_[1024] = {}, right_[1024] = {};

 private:
  RenderCallback render_;
};

// Real instruments, engines on manual outputs.
class ManualHost final : public AudioHost {
 public:
  ManualHost(MainQueue& mainQueue, std::shared_ptr<MixRecorder> recorder)
      : mainQueue_(mainQueue), recorder_(std::move(recorder)), instruments_(AudioOptions{AudioOutputChoice::null, nullptr}, mainQueue) {}
  std::vector<CatalogueEntry> findInstruments() override { return instruments_.findInstruments(); }
  void instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) override {
    instruments_.instantiate(entry, std::move(completion));
  }
  std::unique_ptr<AudioEngine> createEngine() override {
    auto output = std::make_unique<ManualOutput>();
    lastOutput = output.get();
    return std::make_unique<GraphEngine>(std::move(output), mainQueue_, recorder_);
  }
  ManualOutput* lastOutput = nullptr;

 private:
  MainQueue& mainQueue_;
  std::shared_ptr<MixRecorder> recorder_;
  ServiceAudioHost instruments_;
};

class RenderPathTest : public ::testing::Test {
 protected:
  void load(const std::string& name) {
    for (const CatalogueEntry& entry : InstrumentCatalogue(host_)) {
      if (entry.name == name) {
        rack_.loadUnit(instantiateInstrument(host_, entry), entry.name, SoundHostConfig{});
        return;
      }
    }
    FAIL() << name << " is not installed";
  }

  testing::InlineMainQueue mainQueue_;
  // The recording is part of the render path; its file is of no interest.
  std::shared_ptr<MixRecorder> recorder_ = std::make_shared<MixRecorder>("/dev/null", 48000);
  ManualHost host_{mainQueue_, recorder_};
  InstrumentRack rack_{host_};
};

TEST_F(RenderPathTest, RenderingAllocatesNothingAndNeverWaitsForALock) {
  for (const char* name : {"Tonewhirl: Click", "Tonewhirl: Whirl"}) {
    load(name);
    ManualOutput& output = *host_.lastOutput;
    std::uint64_t now = 1'000'000'000;
    std::vector<SoundHostEvent> notes;
    for (int i = 0; i < 300; ++i) notes.push_back({now + static_cast<std::uint64_t>(i) * 1'000'000, {0x90, 60, 100}});
    rack_.enqueueMidi(notes);
    rack_.panic();
    rack_.enqueueMidi(notes);

    gAllocations = 0;
    gBlockingLocks = 0;
    tCounting = true;
    for (std::uint32_t frames : {64u, 256u, 1024u, 1u, 1000u}) {
      for (int cycle = 0; cycle < 50; ++cycle, now += frames * 1'000'000'000ull / 48000) output.cycle(now, frames);
    }
    tCounting = false;
    EXPECT_EQ(gAllocations.load(), 0) << name;
    EXPECT_EQ(gBlockingLocks.load(), 0) << name;
    EXPECT_TRUE(rack_.queue().pendingEvents().empty()) << name << ": everything was delivered";
  }
}

TEST_F(RenderPathTest, LevelScalesTheMixAndTheMeterSeesTheInstrument) {
  load("Tonewhirl: Click");
  SoundHostConfig config;
  config.plugin = "Click";
  config.level = 0.25;
  rack_.applyConfig(config);
  rack_.enqueueMidi({{0, {0x90, 60, 100}}});
  ManualOutput& output = *host_.lastOutput;
  output.cycle(1'000'000'000, 256);
  EXPECT_EQ(output.left_[0], 0.25f);
  EXPECT_EQ(output.right_[0], 0.25f);
  rack_.unload();  // the meter tap hands over what it holds as the engine goes
  const SoundHostStatus status = rack_.status();
  ASSERT_TRUE(status.peakDecibels);
  EXPECT_DOUBLE_EQ(*status.peakDecibels, 0.0) << "metered before the mixer's volume";
  EXPECT_EQ(status.bufferFrames, 256);
}

}  // namespace
}  // namespace tonewhirl
