// SPDX-License-Identifier: ISC
// The rebuild half a second after each output configuration notice.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::FakeWindows;
using testing::InlineMainQueue;
using testing::LogCapture;

// Drives an InstrumentRack through fakes to check what follows when an engine reports a changed
// output configuration. A test loads a unit, calls notice(), changes something in between, then
// calls mainQueue.runDelayed(), which runs the waiting rebuilds without half a second of real
// waiting. The count of engines built by the host shows whether a load or rebuild took place, and
// the rack's status and the log show what it led to.
constexpr const char* kNotice = "output configuration changed — rebuilding";

struct ConfigurationChangeTest : ::testing::Test {
  LogCapture log;
  FakeHost host;
  GVariantStateArchiver archiver;
  InlineMainQueue mainQueue;
  FakeWindows windows;
  // Declared last, so it is built after the fakes it is given and destroyed before them; a
  // pointer, so that a test can end the rack early.
  std::unique_ptr<InstrumentRack> rack = std::make_unique<InstrumentRack>(host, archiver, mainQueue, windows);

  void load(const std::string& name = "Kars", const SoundHostConfig& config = {}) {
    rack->loadUnit(std::make_unique<FakeUnit>(), name, config);
  }
  // The current engine reports a change.
  void notice() { host.lastEngine->configurationHandler(); }
  long noticesLogged() const {
    return std::count_if(log.lines.begin(), log.lines.end(), [](const auto& l) { return l.text == kNotice; });
  }
};

TEST_F(ConfigurationChangeTest, EachNoticeIsLoggedAtOnceAndRebuildsHalfASecondLater) {
  load();
  notice();
  notice();
  EXPECT_EQ(noticesLogged(), 2);
  EXPECT_EQ(log.lines.back().category, "rack");
  EXPECT_EQ(host.enginesBuilt, 1) << "nothing happens at notice time";
  // An assertion that stops the test, since the next check reads the first entry.
  ASSERT_EQ(mainQueue.delayed.size(), 2u) << "notices are not merged";
  EXPECT_EQ(mainQueue.delayed[0].first, std::chrono::milliseconds(500));
  mainQueue.runDelayed();
  // One engine from the load and one from each of the two notices.
  EXPECT_EQ(host.enginesBuilt, 3);
  EXPECT_TRUE(rack->status().running);
  EXPECT_EQ(noticesLogged(), 2) << "the rebuild itself logs no notice";
}

TEST_F(ConfigurationChangeTest, AStopBeforeTheRebuildLeavesTheRackEmpty) {
  load();
  notice();
  rack->unload();
  mainQueue.runDelayed();
  // The delayed work still runs after the unload but builds nothing, so the load's engine stays
  // the only one.
  EXPECT_EQ(host.enginesBuilt, 1);
  EXPECT_FALSE(rack->status().loaded);
}

TEST_F(ConfigurationChangeTest, ALoadBeforeTheRebuildIsBuiltTwice) {
  load();
  notice();
  load("Nekobi");
  EXPECT_EQ(host.enginesBuilt, 2);
  mainQueue.runDelayed();
  // Kars made the first engine, Nekobi the second, and the notice from Kars's engine the third,
  // now for Nekobi.
  EXPECT_EQ(host.enginesBuilt, 3);
  EXPECT_EQ(rack->status().pluginName, "Nekobi");
}

TEST_F(ConfigurationChangeTest, AVanishedDeviceLeavesTheDefaultOutputAndSaysSo) {
  std::vector<testing::FakeEngine::Device> devices = {{"USB-1", "USB Interface", 2}};
  // Captures the list by reference, so clearing it later changes what the next engine built will
  // find.
  host.prepareEngine = [&](testing::FakeEngine& engine) { engine.devices = devices; };
  SoundHostConfig config;
  config.outputDeviceUID = "USB-1";
  load("Kars", config);
  EXPECT_EQ(rack->status().deviceName, "USB Interface");
  devices.clear();
  notice();
  mainQueue.runDelayed();
  EXPECT_EQ(rack->status().problem, "That output has gone; playing on the default one.");
  EXPECT_EQ(rack->config().outputDeviceUID, "USB-1") << "kept for the device's return";
}

TEST_F(ConfigurationChangeTest, ANewRateMakesTheInstrumentAgainWithItsSound) {
  host.prepareEngine = [](testing::FakeEngine& engine) { engine.sampleRate = 48000; };
  auto unit = std::make_unique<FakeUnit>();
  unit->rate = 48000;
  unit->document = StateDictionary{{"cutoff", 0.25}};
  // Taken before the move, which leaves unit empty; it serves to compare identity.
  const FakeUnit* first = unit.get();
  rack->loadUnit(std::move(unit), "Kars", {});
  EXPECT_EQ(host.lastEngine->attached, first) << "made for this rate already";

  // Set after the load, so the engine made by the rebuild is the first to run at 96000.
  host.prepareEngine = [](testing::FakeEngine& engine) { engine.sampleRate = 96000; };
  notice();
  mainQueue.runDelayed();
  const auto* remade = dynamic_cast<const FakeUnit*>(host.lastEngine->attached);
  ASSERT_TRUE(remade);
  EXPECT_NE(remade, first);
  EXPECT_EQ(remade->rate, 96000);
  EXPECT_EQ(remade->document, (StateDictionary{{"cutoff", 0.25}}));
  EXPECT_EQ(remade->observers.size(), 1u) << "MIDI reaches the new instrument";
  EXPECT_FALSE(rack->status().problem);
  EXPECT_EQ(log.lines.back().text, "made Kars again at 96000 Hz");
}

TEST_F(ConfigurationChangeTest, AnInstrumentThatCantBeMadeAgainPlaysOnAndSaysSo) {
  auto unit = std::make_unique<FakeUnit>();
  unit->rate = 48000;
  // Must be set before loadUnit: no notice is sent here, the load itself meets the mismatch
  // between 48000 and the engine's 44100.
  unit->remakeFails = true;
  const FakeUnit* first = unit.get();
  rack->loadUnit(std::move(unit), "Kars", {});
  EXPECT_EQ(host.lastEngine->attached, first);
  EXPECT_TRUE(rack->status().running);
  EXPECT_EQ(rack->status().problem,
            "Kars couldn't be made again at 44100 Hz, so it plays out of tune: It refused to start.");
}

TEST_F(ConfigurationChangeTest, ARackThatIsGoneIsNotRebuilt) {
  load();
  notice();
  // The queue outlives the rack, so the waiting rebuild runs with its rack gone and must build
  // nothing.
  rack.reset();
  mainQueue.runDelayed();
  EXPECT_EQ(host.enginesBuilt, 1);
}

}  // namespace
}  // namespace tonewhirl
