// SPDX-License-Identifier: ISC
// The rack's render observer on a fake instrument: what one render cycle
// hands over, and what it leaves alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_rack.hpp"

namespace {

// While set, every try-lock on this thread finds the lock taken, as when a
// producer holds the queue at that moment.
thread_local bool tLocksBusy = false;

}  // namespace

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  using TryLock = int (*)(pthread_mutex_t*);
  static const auto next = reinterpret_cast<TryLock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  return tLocksBusy ? EBUSY : next(mutex);
}

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;

struct RenderObserverTest : ::testing::Test {
  void SetUp() override {
    auto u = std::make_unique<FakeUnit>();
    unit = u.get();
    rack.loadUnit(std::move(u), "Kars", SoundHostConfig{});
    observer = unit->observers.begin()->second;
  }
  void cycle(InstrumentUnit::RenderStage stage, std::uint64_t hostTime, std::uint32_t frames) {
    observer(stage, hostTime, frames);
  }

  FakeHost host;
  GVariantStateArchiver archiver;
  testing::InlineMainQueue mainQueue;
  testing::FakeWindows windows;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  FakeUnit* unit = nullptr;
  InstrumentUnit::RenderObserver observer;
};

TEST_F(RenderObserverTest, DeliversAtTheFrameAheadByTheLead) {
  // The fake output reports 10 ms of latency at 44.1 kHz: an event is due
  // 10 ms before its host time.
  const std::uint64_t now = 5'000'000'000;
  const std::uint64_t at100 = now + 10'000'000 + 100 * 1'000'000'000ull / 44100 + 1;
  rack.enqueueMidi({{at100, {0x90, 60, 100}}, {0, {0xB0, 1, 2}}});
  cycle(InstrumentUnit::RenderStage::preRender, now, 512);
  ASSERT_EQ(unit->sent.size(), 2u);
  EXPECT_EQ(unit->sent[0].frame, 0u);
  EXPECT_EQ(unit->sent[0].bytes, (std::vector<std::uint8_t>{0xB0, 1, 2}));
  EXPECT_EQ(unit->sent[1].frame, 100u);
  EXPECT_EQ(rack.status().bufferFrames, 512);
  EXPECT_EQ(rack.status().midiPlayed, 2);
}

TEST_F(RenderObserverTest, PostRenderCallsChangeNothing) {
  rack.enqueueMidi({{0, {0x90, 60, 100}}});
  cycle(InstrumentUnit::RenderStage::postRender, 1, 64);
  EXPECT_TRUE(unit->sent.empty());
  EXPECT_EQ(rack.queue().pendingEvents().size(), 1u);
  EXPECT_EQ(rack.status().bufferFrames, 0);
}

TEST_F(RenderObserverTest, ABusyQueueSkipsTheCycleAndKeepsItsEvents) {
  rack.enqueueMidi({{0, {0x90, 60, 100}}});
  tLocksBusy = true;
  cycle(InstrumentUnit::RenderStage::preRender, 1, 64);
  tLocksBusy = false;
  EXPECT_TRUE(unit->sent.empty());
  EXPECT_EQ(rack.status().bufferFrames, 64) << "the buffer size is recorded before the lock is tried";
  cycle(InstrumentUnit::RenderStage::preRender, 2, 64);
  EXPECT_EQ(unit->sent.size(), 1u);
}

}  // namespace
}  // namespace tonewhirl
