// The rebuild half a second after each output configuration notice.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::InlineMainQueue;
using testing::LogCapture;

constexpr const char* kNotice = "output configuration changed — rebuilding";

struct ConfigurationChangeTest : ::testing::Test {
  LogCapture log;
  FakeHost host;
  GVariantStateArchiver archiver;
  InlineMainQueue mainQueue;
  std::unique_ptr<InstrumentRack> rack = std::make_unique<InstrumentRack>(host, archiver, mainQueue);

  void load(const std::string& name = "Kars", SoundHostConfig config = {}) {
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
  ASSERT_EQ(mainQueue.delayed.size(), 2u) << "notices are not merged";
  EXPECT_EQ(mainQueue.delayed[0].first, std::chrono::milliseconds(500));
  mainQueue.runDelayed();
  EXPECT_EQ(host.enginesBuilt, 3);
  EXPECT_TRUE(rack->status().running);
  EXPECT_EQ(noticesLogged(), 2) << "the rebuild itself logs no notice";
}

TEST_F(ConfigurationChangeTest, AStopBeforeTheRebuildLeavesTheRackEmpty) {
  load();
  notice();
  rack->unload();
  mainQueue.runDelayed();
  EXPECT_EQ(host.enginesBuilt, 1);
  EXPECT_FALSE(rack->status().loaded);
}

TEST_F(ConfigurationChangeTest, ALoadBeforeTheRebuildIsBuiltTwice) {
  load();
  notice();
  load("Nekobi");
  EXPECT_EQ(host.enginesBuilt, 2);
  mainQueue.runDelayed();
  EXPECT_EQ(host.enginesBuilt, 3);
  EXPECT_EQ(rack->status().pluginName, "Nekobi");
}

TEST_F(ConfigurationChangeTest, AVanishedDeviceLeavesTheDefaultOutputAndSaysSo) {
  std::vector<testing::FakeEngine::Device> devices = {{"USB-1", "USB Interface", 2}};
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

TEST_F(ConfigurationChangeTest, ARackThatIsGoneIsNotRebuilt) {
  load();
  notice();
  rack.reset();
  mainQueue.runDelayed();
  EXPECT_EQ(host.enginesBuilt, 1);
}

}  // namespace
}  // namespace tonewhirl
