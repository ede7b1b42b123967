// SPDX-License-Identifier: ISC
// The status a session reads is never older than the requests before it:
// the real service on its real socket, read from a second session after each
// request that changes the rack, and beside a session flooding it with MIDI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "client/connection.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

SoundHostConfig config(const std::string& plugin, std::optional<std::string> deviceUID = std::nullopt) {
  SoundHostConfig c;
  c.plugin = plugin;
  c.outputDeviceUID = std::move(deviceUID);
  return c;
}

// What the main thread owns of a status; the counters, timing and peak move
// on their own.
void expectSameRack(const SoundHostStatus& seen, const SoundHostStatus& expected, const std::string& after) {
  EXPECT_EQ(seen.instance, expected.instance) << after;
  EXPECT_EQ(seen.loaded, expected.loaded) << after;
  EXPECT_EQ(seen.pluginName, expected.pluginName) << after;
  EXPECT_EQ(seen.running, expected.running) << after;
  EXPECT_EQ(seen.deviceName, expected.deviceName) << after;
  EXPECT_EQ(seen.sampleRate, expected.sampleRate) << after;
  EXPECT_EQ(seen.problem, expected.problem) << after;
}

class StatusSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the editor's absence is told through the status.
    unsetenv("DISPLAY");
    service_ = std::make_unique<ServiceProcess>(
        folder_, std::vector<std::string>{"--socket", folder_ / "s.sock", "--audio", "null"}, "service.log",
        TEST_LV2_PATH);
    ASSERT_TRUE(service_->waitForLog("sound host up")) << service_->log();
  }

  SoundHostConnection connect() { return SoundHostConnection::open(folder_ / "s.sock"); }

  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(StatusSnapshotTest, AStatusShowsTheEffectOfEveryRequestBeforeIt) {
  SoundHostConnection changing = connect();
  SoundHostConnection watching = connect();
  const std::string gone = "That output has gone; playing on the default one.";
  struct Step {
    std::string what;
    SoundHostRequest request;
    bool loaded;
    std::optional<std::string> pluginName;
    std::optional<std::string> problem;
  };
  const Step steps[] = {
      {"start", SoundHostRequest::start(config("click")), true, "Testbed: Click", std::nullopt},
      {"start on a missing output", SoundHostRequest::start(config("click", "nowhere")), true, "Testbed: Click", gone},
      {"start on the default output", SoundHostRequest::start(config("click")), true, "Testbed: Click", std::nullopt},
      {"start of another instrument", SoundHostRequest::start(config("memo")), true, "Testbed: Memo", std::nullopt},
      {"restoreState of a sound it can't read", SoundHostRequest::restoreState({1, 2, 3}), true, "Testbed: Memo",
       std::nullopt},
      {"stop", SoundHostRequest::stop(), false, std::nullopt, std::nullopt},
      {"restoreState with nothing loaded", SoundHostRequest::restoreState({1, 2, 3}), false, std::nullopt,
       std::nullopt},
      {"start after a stop", SoundHostRequest::start(config("click")), true, "Testbed: Click", std::nullopt},
  };
  for (const Step& step : steps) {
    const SoundHostReply reply = changing.request(step.request);
    EXPECT_EQ(reply.status.loaded, step.loaded) << step.what;
    EXPECT_EQ(reply.status.running, step.loaded) << step.what;
    EXPECT_EQ(reply.status.pluginName, step.pluginName) << step.what;
    EXPECT_EQ(reply.status.problem, step.problem) << step.what;
    expectSameRack(changing.request(SoundHostRequest::status()).status, reply.status, step.what + ", same session");
    expectSameRack(watching.request(SoundHostRequest::status()).status, reply.status, step.what + ", other session");
  }

  // The editor arrives on the main loop after the reply; what it tells
  // reaches the status from there.
  changing.request(SoundHostRequest::showEditor());
  std::optional<std::string> problem;
  for (const auto until = std::chrono::steady_clock::now() + kPatience;
       !problem && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    problem = watching.request(SoundHostRequest::status()).status.problem;
  }
  EXPECT_EQ(problem, "Testbed: Click has no editor.");
}

TEST_F(StatusSnapshotTest, StatusStaysCurrentBesideAMidiFlood) {
  SoundHostConnection flooding = connect();
  SoundHostConnection changing = connect();
  std::atomic<bool> done{false};
  std::int64_t posted = 0;
  std::thread flood([&] {
    const SoundHostRequest note = SoundHostRequest::midi({SoundHostEvent{0, {0x90, 60, 100}}});
    while (!done.load()) {
      for (int i = 0; i < 100; ++i, ++posted) flooding.post(note);
      // Keeps the flood from running ahead of what the service reads.
      flooding.request(SoundHostRequest::status());
    }
  });

  std::int64_t lastReceived = 0;
  for (int round = 0; round < 10; ++round) {
    const std::string what = "round " + std::to_string(round);
    const SoundHostReply started = changing.request(SoundHostRequest::start(config(round % 2 ? "memo" : "click")));
    const SoundHostStatus afterStart = changing.request(SoundHostRequest::status()).status;
    expectSameRack(afterStart, started.status, what + ", after start");
    EXPECT_TRUE(afterStart.loaded) << what;
    EXPECT_GE(afterStart.midiReceived, lastReceived) << what << ": a counter never goes back";
    const SoundHostReply stopped = changing.request(SoundHostRequest::stop());
    const SoundHostStatus afterStop = changing.request(SoundHostRequest::status()).status;
    expectSameRack(afterStop, stopped.status, what + ", after stop");
    EXPECT_FALSE(afterStop.loaded) << what;
    EXPECT_GE(afterStop.midiReceived, afterStart.midiReceived) << what << ": a counter never goes back";
    lastReceived = afterStop.midiReceived;
  }
  done.store(true);
  flood.join();
  // Each one-event request is counted, or refused by a full queue and told.
  const SoundHostStatus last = flooding.request(SoundHostRequest::status()).status;
  EXPECT_GE(last.midiReceived, lastReceived);
  EXPECT_LE(last.midiReceived, posted);
  EXPECT_GT(posted, 0);
}

}  // namespace
}  // namespace tonewhirl
