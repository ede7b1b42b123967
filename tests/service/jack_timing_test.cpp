// SPDX-License-Identifier: ISC
// Sample accuracy on a real JACK server (the dummy backend, under a private
// server name): a capture client records what the service plays.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include "client/connection.hpp"
#include "tests/service/dummy_jack_server.hpp"
#include "tests/service/jack_capture.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Each test starts a private JACK server, a capture client on it and the service, then has the
// service play the Click plugin and links its left output to the capture. clickMisses gets the
// session and the latency the service stated, and each string it returns becomes a failure. The
// parameterized test runs at fixed buffer sizes, the other one changes the size while the
// instrument runs. The session closes before the wait for the service's exit.
class JackTimingTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(JackTimingTest, NotesSoundAtTheFrameThatPlaysAtTheirHostTime) {
  TempFolder folder;
  DummyJackServer jack(folder, GetParam());
  CaptureClient capture(jack.openClient("capture"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");

  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  const SoundHostReply started = session.request(SoundHostRequest::start(config));
  ASSERT_FALSE(started.error) << *started.error;
  ASSERT_TRUE(started.status.running) << started.status.problem.value_or("");
  ASSERT_TRUE(capture.connectFrom("Tonewhirl Sound Host:out_left"));
  // The status gives milliseconds, but the check works in nanoseconds: 5.5 ms goes in as
  // 5,500,000.
  for (const std::string& miss : clickMisses(session, capture, started.status.latencyMilliseconds * 1e6)) {
    ADD_FAILURE() << miss;
  }
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0);
}

// The suffix becomes part of the test's name, such as 64_frames; gtest takes only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(BufferSizes, JackTimingTest, ::testing::Values(64u, 256u, 1024u),
                         [](const auto& info) { return std::to_string(info.param) + "_frames"; });

TEST(JackTimingAcrossChanges, NotesStillLandOnTheirFrameAfterANewBufferSize) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  CaptureClient capture(jack.openClient("capture"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);

  Child bufsize({"/usr/bin/jack_bufsize", "1024"}, testEnvironment(folder), Redirects{});
  ASSERT_EQ(bufsize.waitForExit(), 0);
  ASSERT_TRUE(service.waitForLog("output configuration changed — rebuilding")) << service.log();
  // The log line announces the rebuild, not its end, so the status is asked for only after a
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Read afresh, because the latency in the start's reply belonged to cycles of 256 frames.
  const SoundHostStatus rebuilt = session.request(SoundHostRequest::status()).status;
  ASSERT_EQ(rebuilt.bufferFrames, 1024);
  // Linked only now: a link made before the rebuild would have gone with the old client's ports.
  ASSERT_TRUE(capture.connectFrom("Tonewhirl Sound Host:out_left")) << "the rebuilt engine is a client of its own";
  for (const std::string& miss : clickMisses(session, capture, rebuilt.latencyMilliseconds * 1e6)) {
    ADD_FAILURE() << miss;
  }
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0);
}

}  // namespace
}  // namespace tonewhirl
