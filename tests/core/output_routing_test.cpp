// SPDX-License-Identifier: ISC
// Choosing the output device and channel pair of each new engine, with a
// stand-in engine that has the devices each case needs.
#include <gtest/gtest.h>

#include <limits>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {
namespace {

using testing::FakeEngine;
using testing::FakeHost;
using testing::FakeUnit;

using Device = FakeEngine::Device;

// Loads fake units into an InstrumentRack and checks which output device and channel map its
// engine receives, and which problem the status reports when the request can't be met. A request
// travels from play() into the rack, while the host's prepareEngine hook gives each engine its
// device list. Tests change devices or replace the hook before calling play() or
// rebuildAndStart(), since an engine already made keeps what it was given. Results are read from
// the host's last engine and from the rack's status.
struct RoutingTest : ::testing::Test {
  FakeHost host;
  GVariantStateArchiver archiver;
  testing::InlineMainQueue mainQueue;
  testing::FakeWindows windows;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  // The cases expect device numbers counted from 1 in this order: MOTU-8 is 2 and Mono is 3.
  std::vector<Device> devices = {
      {"Built-in Output", "Speakers", 2},
      {"MOTU-8", "MOTU UltraLite", 8},
      {"Mono", std::nullopt, 1},
  };

  RoutingTest() {
    // Reads devices when an engine is prepared, not when the hook is set, so later edits to the
    // list reach the next engine.
    host.prepareEngine = [this](FakeEngine& engine) { engine.devices = devices; };
  }

  SoundHostStatus play(std::optional<std::string> uid, std::optional<std::int64_t> channel) {
    SoundHostConfig config;
    config.outputDeviceUID = std::move(uid);
    config.outputChannel = channel;
    rack.loadUnit(std::make_unique<FakeUnit>(), "Kars", config);
    return rack.status();
  }
  // Valid only once a load has made an engine.
  FakeEngine& engine() { return *host.lastEngine; }
};

TEST_F(RoutingTest, TheDeviceIsFoundByItsExactUid) {
  struct Case {
    const char* name;
    std::optional<std::string> uid;
    // Empty when the engine must be left on the default output.
    std::optional<std::uint32_t> device;
    std::optional<std::string> deviceName, problem;
  };
  const Case cases[] = {
      {"no UID: the default output", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a present device", "MOTU-8", 2, "MOTU UltraLite", std::nullopt},
      {"a device without a name", "Mono", 3, std::nullopt, std::nullopt},
      {"letter case differs", "motu-8", std::nullopt, std::nullopt,
       "That output has gone; playing on the default one."},
      {"a device that is not there", "USB Headset", std::nullopt, std::nullopt,
       "That output has gone; playing on the default one."},
  };
  for (const Case& c : cases) {
    const SoundHostStatus status = play(c.uid, std::nullopt);
    EXPECT_EQ(engine().chosenDevice, c.device) << c.name;
    EXPECT_EQ(status.deviceName, c.deviceName) << c.name;
    EXPECT_EQ(status.problem, c.problem) << c.name;
    // A UID is watched only when it was asked for and not found: "motu-8" is watched, "MOTU-8" and
    // an absent UID are not.
    EXPECT_EQ(engine().watched, c.device || !c.uid ? std::nullopt : c.uid) << c.name << ": watched for its return";
  }
}

// The spellings differ in bytes, five against six, so a plain string comparison would miss the
// device.
TEST_F(RoutingTest, CanonicallyEquivalentUidsAreEqual) {
  devices = {{"Caf\xC3\xA9", "Composed", 2}};                            // é as one code point
  EXPECT_EQ(play("Cafe\xCC\x81", std::nullopt).deviceName, "Composed");  // e and a combining accent
}

TEST_F(RoutingTest, ADeviceThatCantBeListedOrUsedFallsBackToTheDefault) {
  host.prepareEngine = [this](FakeEngine& engine) {
    engine.devices = devices;
    // The device is in the list but listing fails, which must read the same as a missing device.
    engine.devicesListed = false;
  };
  EXPECT_EQ(play("MOTU-8", std::nullopt).problem, "That output has gone; playing on the default one.");
  host.prepareEngine = [this](FakeEngine& engine) {
    engine.devices = devices;
    engine.refusal = "the device is busy";
  };
  const SoundHostStatus status = play("MOTU-8", std::nullopt);
  EXPECT_EQ(status.problem, "Couldn't use that output (the device is busy); playing on the default one.");
  // The device was found but refused, so its name must not appear while the default one plays.
  EXPECT_FALSE(status.deviceName);
}

TEST_F(RoutingTest, TheChannelPairBecomesAMapOnDevicesOfMoreThanOnePair) {
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  const std::optional<std::string> onlyEight = "That output only has 8 channels; playing on the first pair.";
  struct Case {
    const char* uid;
    std::optional<std::int64_t> channel;
    std::optional<std::vector<std::int32_t>> map;
    std::optional<std::string> problem;
  };
  // A map has one entry per device channel: 0 and 1 mark where the pair goes, -1 marks the rest.
  // Channel 6 is the last that fits, as 6 + 2 = 8; 7 would need a ninth. kHuge catches a range
  // check that overflows by adding to the channel. Devices with one pair or less ignore the
  // channel, even a negative one, without a problem.
  const Case cases[] = {
      {"MOTU-8", 2, std::vector<std::int32_t>{-1, -1, 0, 1, -1, -1, -1, -1}, std::nullopt},
      {"MOTU-8", 0, std::vector<std::int32_t>{0, 1, -1, -1, -1, -1, -1, -1}, std::nullopt},
      {"MOTU-8", 6, std::vector<std::int32_t>{-1, -1, -1, -1, -1, -1, 0, 1}, std::nullopt},
      {"MOTU-8", 7, std::nullopt, onlyEight},
      {"MOTU-8", -1, std::nullopt, onlyEight},
      {"MOTU-8", kHuge, std::nullopt, onlyEight},
      {"MOTU-8", std::nullopt, std::nullopt, std::nullopt},
      {"Built-in Output", 4, std::nullopt, std::nullopt},
      {"Built-in Output", -3, std::nullopt, std::nullopt},
      {"Mono", 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SoundHostStatus status = play(c.uid, c.channel);
    EXPECT_EQ(engine().channelMap, c.map) << c.uid << " " << c.channel.value_or(-99);
    EXPECT_EQ(status.problem, c.problem) << c.uid << " " << c.channel.value_or(-99);
  }
}

TEST_F(RoutingTest, ARefusedMapIsReportedWithItsStatus) {
  host.prepareEngine = [this](FakeEngine& engine) {
    engine.devices = devices;
    engine.mapStatus = -10851;
  };
  EXPECT_EQ(play("MOTU-8", 2).problem, "Couldn't put the sound on that pair (-10851).");
}

TEST_F(RoutingTest, ADeviceThatComesBackIsUsedAgainAtTheNextRebuild) {
  play("MOTU-8", 2);
  // Index 1 is MOTU-8 in the fixture's list.
  devices.erase(devices.begin() + 1);
  rack.rebuildAndStart();
  EXPECT_EQ(rack.status().problem, "That output has gone; playing on the default one.");
  EXPECT_FALSE(rack.status().deviceName);
  // It returns at the end of the list, not in its old place. The rack has kept the requested UID
  // and channel through the rebuild without it, so the map comes back too.
  devices.push_back({"MOTU-8", "MOTU UltraLite", 8});
  rack.rebuildAndStart();
  EXPECT_EQ(rack.status().deviceName, "MOTU UltraLite");
  EXPECT_FALSE(rack.status().problem);
  EXPECT_EQ(engine().channelMap, (std::vector<std::int32_t>{-1, -1, 0, 1, -1, -1, -1, -1}));
}

}  // namespace
}  // namespace tonewhirl
