// The service under PipeWire's JACK, as on a desktop: a private PipeWire, a
// capture client in the same graph, the service's own latency figure.
#include <gtest/gtest.h>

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

void PrintTo(const LatencyCase& c, std::ostream* out) { *out << c.name; }

class PipeWireTest : public ::testing::TestWithParam<LatencyCase> {};

// The status reports the latency of the ports the service plays on from the
// start on (none on a null sink, which plays what it gets at once), and a
// note captured in the graph plays that much later at its host time.
TEST_P(PipeWireTest, TheStatusReportsTheGraphsLatencyAndNotesLandOnTheirFrame) {
  if (!PrivatePipeWire::installed()) GTEST_SKIP() << "PipeWire and its JACK library are not installed";
  TempFolder folder;
  PrivatePipeWire pipewire(folder);
  ASSERT_TRUE(pipewire.sinkCreated()) << readFile(folder / "pw-cli.log") << readFile(folder / "pipewire.log");
  CaptureClient capture(openJackClient("recorder"), GetParam().recorderFrames);
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");

  SoundHostConfig config;
  config.plugin = "Tonewhirl: Click";
  if (GetParam().onRecorder) config.outputDeviceUID = "recorder";
  const SoundHostReply started = session.request(SoundHostRequest::start(config));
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
  EXPECT_EQ(service.process().waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PipeWireTest,
                         ::testing::Values(LatencyCase{"NullSink", false, 0}, LatencyCase{"Recorder", true, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tonewhirl
