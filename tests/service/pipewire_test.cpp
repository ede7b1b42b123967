// SPDX-License-Identifier: ISC
// The service under PipeWire's JACK, as on a desktop: a private PipeWire, a
// capture client in the same graph, the service's own latency figure.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "client/connection.hpp"
#include "tests/service/jack_capture.hpp"
#include "tests/service/private_pipewire.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

struct LatencyCase {
  const char* name;
  bool onRecorder;                // play on the capture client, not on the sink
  jack_nframes_t recorderFrames;  // the latency the capture client declares
};

// A private PipeWire with a recorder in its graph that declares a playback
// latency, and a service on it playing Click on the recorder or, without
// one, on the sink.
struct ClickUnderPipeWire {
  explicit ClickUnderPipeWire(jack_nframes_t recorderFrames)
      : pipewire(folder),
        capture(openJackClient("recorder"), recorderFrames),
        service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH) {}

  // The start's reply, once the service is up.
  SoundHostReply start(bool onRecorder) {
    if (!pipewire.sinkCreated()) throw std::runtime_error(readFile(folder / "pw-cli.log"));
    if (!service.waitForLog("sound host up")) throw std::runtime_error(service.log());
    session.emplace(SoundHostConnection::open(folder / "s.sock"));
    SoundHostConfig config;
    config.plugin = "Testbed: Click";
    if (onRecorder) config.outputDeviceUID = "recorder";
    return session->request(SoundHostRequest::start(config));
  }

  TempFolder folder;
  PrivatePipeWire pipewire;
  CaptureClient capture;
  ServiceProcess service;
  std::optional<SoundHostConnection> session;
};

void PrintTo(const LatencyCase& c, std::ostream* out) { *out << c.name; }

class PipeWireTest : public ::testing::TestWithParam<LatencyCase> {};

// The status reports the latency of the ports the service plays on from the
// start on (none on a null sink, which plays what it gets at once), and a
// note captured in the graph plays that much later at its host time.
TEST_P(PipeWireTest, TheStatusReportsTheGraphsLatencyAndNotesLandOnTheirFrame) {
  if (!PrivatePipeWire::installed()) GTEST_SKIP() << "PipeWire and its JACK library are not installed";
  ClickUnderPipeWire host(GetParam().recorderFrames);
  const SoundHostReply started = host.start(GetParam().onRecorder);
  SoundHostConnection& session = *host.session;
  CaptureClient& capture = host.capture;
  ASSERT_FALSE(started.error) << *started.error;
  ASSERT_TRUE(started.status.running) << started.status.problem.value_or("");
  EXPECT_FALSE(started.status.problem) << *started.status.problem;
  if (!GetParam().onRecorder) {
    ASSERT_TRUE(capture.connectFrom("Tonewhirl Sound Host:out_left"));
  }
  const SoundHostStatus& status = started.status;
  EXPECT_NEAR(status.latencyMilliseconds, GetParam().recorderFrames * 1000.0 / status.sampleRate, 1e-6);
  for (const std::string& miss : clickMisses(session, capture, status.latencyMilliseconds * 1e6)) {
    ADD_FAILURE() << miss;
  }
  session.close();
  EXPECT_EQ(host.service.process().waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PipeWireTest,
                         ::testing::Values(LatencyCase{"NullSink", false, 0}, LatencyCase{"Recorder", true, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that declares another latency while the service plays on it: the
// status and the notes' timing follow.
TEST(PipeWireLatency, ANewLatencyOfTheDeviceIsFollowed) {
  if (!PrivatePipeWire::installed()) GTEST_SKIP() << "PipeWire and its JACK library are not installed";
  ClickUnderPipeWire host(256);
  const SoundHostStatus started = host.start(true).status;
  SoundHostConnection& session = *host.session;
  CaptureClient& capture = host.capture;
  ASSERT_TRUE(started.running) << started.problem.value_or("");
  ASSERT_NEAR(started.latencyMilliseconds, 256 * 1000.0 / started.sampleRate, 1e-6);

  capture.declareLatency(1024);
  const double expectedMs = 1024 * 1000.0 / started.sampleRate;
  SoundHostStatus now = started;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::fabs(now.latencyMilliseconds - expectedMs) > 1e-6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = session.request(SoundHostRequest::status()).status;
  }
  ASSERT_NEAR(now.latencyMilliseconds, expectedMs, 1e-6);
  for (const std::string& miss : clickMisses(session, capture, now.latencyMilliseconds * 1e6)) ADD_FAILURE() << miss;
  session.close();
  EXPECT_EQ(host.service.process().waitForExit(), 0);
}

}  // namespace
}  // namespace tonewhirl
