// Sample accuracy on a real JACK server (the dummy backend, under a private
// server name): a capture client records what the service plays.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Records one port with the host time of every cycle. Real-time safe: all
// memory is taken up front.
class CaptureClient {
 public:
  static constexpr std::size_t kFrames = 48000 * 4;

  explicit CaptureClient(jack_client_t* client) : client_(client), samples_(kFrames), frameTimes_(kFrames) {
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, process, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
          static_cast<CaptureClient*>(self)->xruns_++;
          return 0;
        },
        this);
    jack_activate(client_);
  }
  ~CaptureClient() { jack_client_close(client_); }

  // Starts a new take.
  void record() {
    filled_.store(0);
    xruns_.store(0);
    recording_.store(true);
  }
  // Cycles the server could not finish in time during the take.
  int xruns() const { return xruns_.load(); }
  void pause() { recording_.store(false); }
  bool connectFrom(const std::string& port) { return jack_connect(client_, port.c_str(), jack_port_name(port_)) == 0; }

  // Host times (ns) of every captured non-zero sample.
  std::vector<double> clickTimes() const {
    std::vector<double> times;
    for (std::size_t i = 0; i < filled_.load(); ++i) {
      if (samples_[i] != 0.0f) times.push_back(frameTimes_[i]);
    }
    return times;
  }

 private:
  // Our own reading of JACK's clock against the host clock: the tightest of
  // a few, so that a preemption between the reads does not count.
  static double jackClockOffset() {
    double best = 0, window = 1e18;
    for (int i = 0; i < 5; ++i) {
      const double before = static_cast<double>(hostTimeNow());
      const double jack = static_cast<double>(jack_get_time()) * 1000.0 + 500.0;
      const double after = static_cast<double>(hostTimeNow());
      if (after - before < window) {
        window = after - before;
        best = (before + after) / 2 - jack;
      }
    }
    return best;
  }

  static int process(jack_nframes_t frames, void* self) {
    auto* capture = static_cast<CaptureClient*>(self);
    if (!capture->recording_.load()) return 0;
    jack_nframes_t frameTime = 0;
    jack_time_t usecs = 0, next = 0;
    float period = 0;
    jack_get_cycle_times(capture->client_, &frameTime, &usecs, &next, &period);
    const double offset = jackClockOffset();
    const double cycleStart = static_cast<double>(usecs) * 1000.0 + offset;
    const auto* in = static_cast<const float*>(jack_port_get_buffer(capture->port_, frames));
    std::size_t at = capture->filled_.load();
    for (jack_nframes_t i = 0; i < frames && at < kFrames; ++i, ++at) {
      capture->samples_[at] = in[i];
      capture->frameTimes_[at] = cycleStart + i * 1e9 / jack_get_sample_rate(capture->client_);
    }
    capture->filled_.store(at);
    return 0;
  }

  jack_client_t* client_;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::vector<double> frameTimes_;  // host time of each sample's cycle position
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> xruns_{0};
};

// Plays takes of 16 clicks and returns how each missed its host time, from
// the first take that either lands or misses without a late cycle.
std::vector<std::string> clickMisses(SoundHostConnection& session, CaptureClient& capture, double latencyNs) {
  // A click captured at host time t plays latencyNs later. A note lands on
  // the frame that starts at or before its time, so up to one sample early;
  // each side's reading of JACK's whole-microsecond clock adds up to a
  // microsecond of its own.
  const double oneSampleNs = 1e9 / 48000;
  const double allowedNs = oneSampleNs + 2000;
  std::vector<std::string> misses;
  // A take that misses while the server reports late cycles says nothing
  // about our timing (a cycle that ran late ran late for every host): take
  // another. A miss without one fails at once.
  for (int take = 0; take < 5; ++take) {
    capture.record();
    const std::uint64_t base = hostTimeNow() + 200'000'000;
    std::vector<std::uint64_t> asked;
    std::vector<SoundHostEvent> notes;
    for (int i = 0; i < 16; ++i) {
      asked.push_back(base + static_cast<std::uint64_t>(i) * 31'234'567);
      notes.push_back({asked.back(), {0x90, 60, 100}});
    }
    session.post(SoundHostRequest::midi(notes));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    capture.pause();

    const std::vector<double> clicks = capture.clickTimes();
    misses.clear();
    if (clicks.size() != asked.size()) misses.push_back(std::to_string(clicks.size()) + " clicks for 16 notes");
    for (std::size_t i = 0; i < std::min(clicks.size(), asked.size()); ++i) {
      const double error = clicks[i] + latencyNs - static_cast<double>(asked[i]);
      if (std::fabs(error) > allowedNs) {
        misses.push_back("note " + std::to_string(i) + " off by " + std::to_string(error / oneSampleNs) + " samples");
      }
    }
    if (misses.empty() || capture.xruns() == 0) break;
  }
  return misses;
}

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
  for (const std::string& miss : clickMisses(session, capture, started.status.latencyMilliseconds * 1e6)) {
    ADD_FAILURE() << miss;
  }
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0);
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const SoundHostStatus rebuilt = session.request(SoundHostRequest::status()).status;
  ASSERT_EQ(rebuilt.bufferFrames, 1024);
  ASSERT_TRUE(capture.connectFrom("Tonewhirl Sound Host:out_left")) << "the rebuilt engine is a client of its own";
  for (const std::string& miss : clickMisses(session, capture, rebuilt.latencyMilliseconds * 1e6)) {
    ADD_FAILURE() << miss;
  }
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0);
}

}  // namespace
}  // namespace tonewhirl
