// SPDX-License-Identifier: ISC
#include "rack/instrument_rack.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/rack_error.hpp"
#include "realtime/midi_message.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::LogCapture;

// These tests check the rack's status, MIDI intake, loading, output settings and failures through
// its public calls. Async main-queue work runs inline, so the effects of a call can be read on the
// next line; delayed work only collects in the queue. load() gives the rack a FakeUnit and keeps a
// raw pointer to it, while the engine built for it is reached through host.lastEngine. status() is
// more than a read: it takes the meter's peak, so a second call no longer reports it. The rack is
// declared after the fakes it refers to and so is destroyed before them.
struct RackTest : ::testing::Test {
  FakeHost host;
  GVariantStateArchiver archiver;
  testing::InlineMainQueue mainQueue;
  testing::FakeWindows windows;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  FakeUnit* unit = nullptr;

  void load(const std::string& name = "Kars", const SoundHostConfig& config = {}, bool midi = true) {
    auto u = std::make_unique<FakeUnit>(midi);
    unit = u.get();
    rack.loadUnit(std::move(u), name, config);
  }
};

TEST_F(RackTest, FreshStatus) {
  const SoundHostStatus s = rack.status();
  // The instance is the process id, a dot and 13 digits. It is copied into the expected value
  // because it can't be known beforehand; the other fields must equal their defaults.
  EXPECT_TRUE(std::regex_match(s.instance, std::regex(std::to_string(getpid()) + "\\.[0-9]{13}")));
  SoundHostStatus expected;
  expected.instance = s.instance;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(rack.status().instance, s.instance);
}

TEST_F(RackTest, PeakIsReportedOnceInDecibels) {
  struct Case {
    float peak;
    std::optional<double> decibels;
  };
  // Decibels are 20 * log10(peak): 0.5 gives -6.0206, and 2.0 gives +6.0206, so peaks above full
  // scale aren't cut to 0. 1e-5 would be -100 dB and is reported as no peak, like silence.
  const Case cases[] = {{1.0f, 0.0}, {0.5f, -6.0206}, {2.0f, 6.0206}, {1e-5f, std::nullopt}, {0.0f, std::nullopt}};
  for (const Case& c : cases) {
    rack.meter().record(c.peak);
    const auto db = rack.status().peakDecibels;
    ASSERT_EQ(db.has_value(), c.decibels.has_value()) << c.peak;
    if (db) {
      EXPECT_NEAR(*db, *c.decibels, 1e-4) << c.peak;
    }
    EXPECT_FALSE(rack.status().peakDecibels) << "second snapshot after " << c.peak;
  }
}

TEST_F(RackTest, TheMeterTapFeedsTheRacksMeterInBlocksOf4096Frames) {
  load();
  // Compares addresses: the tap must feed the very meter that status() reads.
  ASSERT_EQ(host.lastEngine->tapMeter.get(), &rack.meter());
  EXPECT_EQ(host.lastEngine->tapFrames, 4096u);
}

TEST_F(RackTest, MeterHoldsTheHighestPeakBetweenTakes) {
  rack.meter().record(0.25f);
  rack.meter().record(0.5f);
  rack.meter().record(0.125f);
  EXPECT_EQ(rack.meter().takePeak(), 0.5f);
  EXPECT_EQ(rack.meter().takePeak(), 0.0f);
}

// MIDI is checked where it enters: only whole messages reach the queue,
// the batch's others play, and the log tells how many were dropped.
TEST_F(RackTest, OnlyWholeMidiMessagesEnterTheQueue) {
  const struct {
    std::vector<std::uint8_t> bytes;
    bool whole;
  } cases[] = {
      {{0x90, 60, 100}, true},
      {{0xC0, 5}, true},
      {{0xF2, 1, 2}, true},
      {{0xFE}, true},
      {{0xF0, 0x7E, 0xF7}, true},
      {{0x90, 0x80, 0x7F}, false},     // a data byte above 127
      {{60}, false},                   // a lone data byte
      {{}, false},                     // nothing
      {{0xF7}, false},                 // a lone end of exclusive
      {{0x90, 60}, false},             // a note-on cut short
      {{0x90, 60, 100, 1}, false},     // one that runs on
      {{0xF0, 1, 2, 3, 0xF7}, false},  // an exclusive longer than a queue event
      {{0xF0, 1}, false},              // an exclusive cut short
      {{0xF4}, false},                 // undefined
  };
  LogCapture log;
  std::vector<SoundHostEvent> events;
  std::int64_t whole = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(isWholeMidiMessage(c.bytes), c.whole) << ::testing::PrintToString(c.bytes);
    events.push_back({9, c.bytes});
    whole += c.whole ? 1 : 0;
  }
  rack.enqueueMidi(events);
  // Five of the fourteen cases are whole, so the batch adds 5 to received() and the other 9 are
  // told in one log line. Refused messages don't count as received.
  EXPECT_EQ(rack.queue().received(), whole);
  EXPECT_EQ(rack.queue().pendingEvents().front(), (MIDIScheduleQueue::Event{9, 0x90, 60, 100, 3}));
  rack.enqueueMidi({{9, {0x80}}});  // within the second: held, and told later
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"dropped 9 events that were no whole MIDI message"}));
  // The second report was put off through after(), which this queue only stores, so it shows up
  // here and not in the log.
  EXPECT_EQ(mainQueue.delayed.size(), 1u);
}

TEST_F(RackTest, PanicReplacesPendingWithTheSilencingBatch) {
  rack.enqueueMidi({{5000, {0x90, 60, 100}}, {6000, {0x91, 61, 100}}});
  rack.panic();
  const auto pending = rack.queue().pendingEvents();
  // 16 channels with 3 controllers each make 48 events (sustain off, all sound off, all notes
  // off), and 128 note-offs on the first channel make 176. Index 47 is thus the last controller of
  // the last channel and 48 the first note-off.
  ASSERT_EQ(pending.size(), 176u);
  EXPECT_EQ(pending, panicBatch());
  EXPECT_EQ(pending[0], (MIDIScheduleQueue::Event{0, 0xB0, 64, 0, 3}));
  EXPECT_EQ(pending[1], (MIDIScheduleQueue::Event{0, 0xB0, 120, 0, 3}));
  EXPECT_EQ(pending[2], (MIDIScheduleQueue::Event{0, 0xB0, 123, 0, 3}));
  EXPECT_EQ(pending[47], (MIDIScheduleQueue::Event{0, 0xBF, 123, 0, 3}));
  EXPECT_EQ(pending[48], (MIDIScheduleQueue::Event{0, 0x80, 0, 0, 3}));
  EXPECT_EQ(pending[175], (MIDIScheduleQueue::Event{0, 0x80, 127, 0, 3}));
  // The counter keeps the two events that panic removed and adds the batch.
  EXPECT_EQ(rack.queue().received(), 2 + 176);

  load();
  rack.panic();
  // Time 0 means at once, so a single cycle delivers the whole batch at frame 0.
  unit->render_rt(1, 256, nullptr, nullptr);
  ASSERT_EQ(unit->sent.size(), 176u);
  for (const auto& sent : unit->sent) EXPECT_EQ(sent.frame, 0u);
  EXPECT_EQ(unit->sent[175].bytes, (std::vector<std::uint8_t>{0x80, 127, 0}));
}

TEST_F(RackTest, LoadBuildsAndStartsAndUnloadForgets) {
  LogCapture log;
  rack.enqueueMidi({{5000, {0x90, 60, 100}}});
  load("Kars");
  EXPECT_TRUE(rack.queue().pendingEvents().empty()) << "a load begins with an unload";
  rack.enqueueMidi({{5000, {0x90, 60, 100}}});
  SoundHostStatus s = rack.status();
  EXPECT_TRUE(s.loaded);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pluginName, "Kars");
  EXPECT_EQ(s.sampleRate, 44100);
  EXPECT_EQ(s.latencyMilliseconds, 10);
  EXPECT_EQ(host.lastEngine->volume, 0.8f);
  EXPECT_EQ(host.lastEngine->connectedRate, 44100);

  // Loading over Kars unloads it first, which is why the log below has "unloaded Kars" before
  // "loaded Nekobi".
  load("Nekobi");
  rack.unload();
  s = rack.status();
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.sampleRate, 0);
  EXPECT_EQ(s.latencyMilliseconds, 10) << "timing outlives the engine";
  // One event before the first load and one after it; the count outlives both unloads, though the
  // events themselves were cleared.
  EXPECT_EQ(s.midiReceived, 2);
  EXPECT_TRUE(rack.queue().pendingEvents().empty());
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"loaded Kars", "unloaded Kars", "loaded Nekobi", "unloaded Nekobi"}));

  rack.unload();
  EXPECT_EQ(log.lines.size(), 4u) << "unloading nothing logs nothing";
}

TEST_F(RackTest, TearDownRemovesRegistrationsBeforeStoppingTheEngine) {
  load();
  // Leaves out what load() noted, such as "attach". The journal belongs to the host, so it can be
  // read after the teardown.
  host.journal.clear();
  rack.unload();
  EXPECT_EQ(host.journal, (std::vector<std::string>{"removeConfigurationObserver", "removeTap", "stop", "detach"}));
}

TEST_F(RackTest, ApplyConfigRebuildsOnlyForAnotherOutput) {
  load();
  SoundHostConfig config;
  // Levels are held to the range 0 to 1: 1.5 becomes 1 and -0.2 becomes 0, both on the running
  // engine.
  config.level = 1.5;
  rack.applyConfig(config);
  EXPECT_EQ(host.lastEngine->volume, 1.0f);
  config.level = -0.2;
  rack.applyConfig(config);
  EXPECT_EQ(host.lastEngine->volume, 0.0f);
  EXPECT_EQ(host.enginesBuilt, 1);

  config.offsetSeconds = 0.004;
  rack.applyConfig(config);
  EXPECT_EQ(rack.timing().leadTicks.load(), 6'000'000);  // (0.010 - 0.004) s in ns
  EXPECT_EQ(host.enginesBuilt, 1);

  config.outputChannel = 0;
  rack.applyConfig(config);
  EXPECT_EQ(host.enginesBuilt, 2);
  rack.applyConfig(config);
  config.outputDeviceUID = "system";
  rack.applyConfig(config);
  // One engine from the load, one for the new channel and one for the new device; applying the
  // same settings again builds none.
  EXPECT_EQ(host.enginesBuilt, 3);
  rack.applyConfig(config);
  EXPECT_EQ(host.enginesBuilt, 3);
}

TEST_F(RackTest, UnusableOffsetsKeepAFiniteLead) {
  load();
  SoundHostConfig config;
  config.offsetSeconds = std::nan("");
  rack.applyConfig(config);
  // A NaN offset counts as zero, which leaves the whole latency: 0.010 s is 10,000,000 ns.
  EXPECT_EQ(rack.timing().leadTicks.load(), 10'000'000);
  // Far more nanoseconds than a 64-bit integer holds, and converting such a double is undefined,
  // so the lead has to be bounded first. The test asks only that it stays positive.
  config.offsetSeconds = -1e300;
  rack.applyConfig(config);
  EXPECT_GT(rack.timing().leadTicks.load(), 0);
}

TEST_F(RackTest, FailedEngineStartLeavesTheInstrumentLoaded) {
  LogCapture log;
  // Must be set before load(), because createEngine copies it into the engine it builds.
  host.failStart = true;
  load();
  const SoundHostStatus s = rack.status();
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.sampleRate, 44100);
  EXPECT_EQ(s.problem, "The output wouldn't start: The device is busy.");
  EXPECT_EQ(log.lines.back().text, "engine start failed: Device busy (code 42).");
  EXPECT_EQ(log.lines.back().level, LogLevel::error);
}

TEST_F(RackTest, InstrumentWithoutMidiIsAProblem) {
  load("Drone", {}, false);
  EXPECT_EQ(rack.status().problem, "Drone doesn't take MIDI.");
  // Without an observer no render cycle takes events from the queue for this unit.
  EXPECT_TRUE(unit->observers.empty());
}

}  // namespace
}  // namespace tonewhirl
