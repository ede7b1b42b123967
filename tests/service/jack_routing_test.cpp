// SPDX-License-Identifier: ISC
// Playing on a device and channel pair of a real JACK server: the device is
// a client of the test that owns eight playback ports.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/uuid.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "client/connection.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Tests where the service's sound goes on a JACK server that the test itself starts, stops and
// reconfigures. Clients owned by the test play the part of an eight-channel device, tap the left
// output or watch registrations, while requests travel to the service over its socket. Most tests
// start an instrument, change the server or device underneath it, then compare the status, port
// connections and log with what is expected. JACK's callbacks run on threads of their own, so what
// they gather passes to the test through atomics or a lock. Clients must be closed before the
// server they belong to is stopped on purpose, except where its loss is the thing tested.
constexpr const char* kLeft = "Tonewhirl Sound Host:out_left";
// Full JACK port names, client before the colon. Lookups match them exactly, so the service's
// client must have got its plain name, without the suffix JACK adds when a name is taken.
constexpr const char* kRight = "Tonewhirl Sound Host:out_right";

// Eight playback ports, each remembering the loudest sample it received.
class EightChannelDevice {
 public:
  // Takes over the client, which the destructor closes. Ports and callback are in place before
  // activation, since JACK may call process() from then on. Port names count from 1 and indices
  // from 0, so index 2 is playback_3.
  explicit EightChannelDevice(jack_client_t* client) : client_(client) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      ports_[i] = jack_port_register(client_, ("playback_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                     JackPortIsInput, 0);
    }
    jack_set_process_callback(client_, process, this);
    jack_activate(client_);
  }
  // Closing ends the callbacks before the members they use are destroyed, and takes all eight
  // ports off the server, which is how a test makes the device vanish.
  ~EightChannelDevice() { jack_client_close(client_); }

  void setPrettyName(const char* name) {
    jack_uuid_t uuid = jack_client_uuid_generate();
    // The name is attached to the client's UUID, not to a port. JACK returns that UUID as text it
    // allocated, so the text is parsed into the value and then released with jack_free().
    char* text = jack_get_uuid_for_client_name(client_, jack_get_client_name(client_));
    jack_uuid_parse(text, &uuid);
    jack_free(text);
    jack_set_property(client_, uuid, JACK_METADATA_PRETTY_NAME, name, "text/plain");
  }

  // Which of our two outputs each port is connected to: 0 left, 1 right,
  // -1 neither.
  std::vector<int> connections() const {
    std::vector<int> map;
    for (jack_port_t* port : ports_) {
      // A port connected to both outputs would be reported as left.
      map.push_back(jack_port_connected_to(port, kLeft) ? 0 : jack_port_connected_to(port, kRight) ? 1 : -1);
    }
    return map;
  }
  std::vector<int> soundingPorts() const {
    std::vector<int> sounding;
    for (std::size_t i = 0; i < peaks_.size(); ++i) {
      // The threshold is half of full scale, so a quiet leak doesn't count as the sound having
      // arrived.
      if (peaks_[i].load() > 0.5f) sounding.push_back(static_cast<int>(i));
    }
    return sounding;
  }
  void forgetPeaks() {
    for (auto& peak : peaks_) peak.store(0);
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* device = static_cast<EightChannelDevice*>(self);
    for (std::size_t p = 0; p < device->ports_.size(); ++p) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(device->ports_[p], frames));
      float peak = device->peaks_[p].load(std::memory_order_relaxed);
      // Taking the absolute value lets a negative click count as well. The running peak stays in a
      // local and is stored once per port and cycle; relaxed order is enough because no other data
      // depends on it.
      for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i]));
      device->peaks_[p].store(peak, std::memory_order_relaxed);
    }
    return 0;
  }

  jack_client_t* client_;
  std::array<jack_port_t*, 8> ports_{};
  std::array<std::atomic<float>, 8> peaks_{};
};

TEST(JackRoutingTest, TheSoundPlaysOnTheChosenDeviceAndPair) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  // Declared after the server so that it is destroyed first, closing its client while the server
  // still runs.
  EightChannelDevice device(jack.openClient("eight"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");

  // One start request and what must follow from it. An empty device name or problem is an
  // expectation too: the status must then carry none.
  struct Case {
    const char* name;
    std::optional<std::string> uid;
    std::optional<std::int64_t> channel;
    std::vector<int> connections;
    std::optional<std::string> deviceName, problem;
  };
  const std::vector<int> none(8, -1);
  // The channel is the zero-based first of a pair, so 2 means indices 2 and 3. Channel 7 would
  // need indices 7 and 8, but the device ends at 7, hence the fallback to the first pair.
  const Case cases[] = {
      {"the third pair", "eight", 2, {-1, -1, 0, 1, -1, -1, -1, -1}, "eight", std::nullopt},
      {"the first pair", "eight", 0, {0, 1, -1, -1, -1, -1, -1, -1}, "eight", std::nullopt},
      {"a pair past the last channel",
       "eight",
       7,
       {0, 1, -1, -1, -1, -1, -1, -1},
       "eight",
       "That output only has 8 channels; playing on the first pair."},
      {"a UID in other letter case", "EIGHT", 2, none, std::nullopt,
       "That output has gone; playing on the default one."},
      {"no UID", std::nullopt, 2, none, std::nullopt, std::nullopt},
  };
  // All cases share one session, so each start begins from the connections of the one before.
  // Comparing the whole map catches a pair that stayed connected after a move.
  for (const Case& c : cases) {
    SoundHostConfig config;
    config.plugin = "Testbed: Click";
    config.level = 1.0;
    config.outputDeviceUID = c.uid;
    config.outputChannel = c.channel;
    const SoundHostReply reply = session.request(SoundHostRequest::start(config));
    // A device that can't be honoured is no error: the start succeeds and the status explains the
    // fallback.
    ASSERT_FALSE(reply.error) << c.name << ": " << *reply.error;
    EXPECT_TRUE(reply.status.running) << c.name;
    EXPECT_EQ(reply.status.deviceName, c.deviceName) << c.name;
    EXPECT_EQ(reply.status.problem, c.problem) << c.name;
    // Read straight after the reply, with no wait: the ports must be connected by the time a start
    // is answered.
    EXPECT_EQ(device.connections(), c.connections) << c.name;
  }

  // The sound itself arrives on the pair asked for, under the device's own name.
  device.setPrettyName("Eight Out");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  config.level = 1.0;
  // The UID remains the client's name even though the status now shows the pretty one.
  config.outputDeviceUID = "eight";
  config.outputChannel = 4;
  const SoundHostReply reply = session.request(SoundHostRequest::start(config));
  EXPECT_EQ(reply.status.deviceName, "Eight Out");
  // Cleared after the start, so that what is found below came from this note.
  device.forgetPeaks();
  session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(device.soundingPorts(), (std::vector<int>{4, 5}));
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

TEST(JackRoutingTest, SoundhostctlListsTheDevices) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  EightChannelDevice device(jack.openClient("eight"));
  device.setPrettyName("Eight Out");
  Child devices({SOUNDHOSTCTL_BINARY, "devices"}, testEnvironment(folder), Redirects{.out = folder / "out"});
  // The output file is complete once the tool has exited.
  ASSERT_EQ(devices.waitForExit(), 0);
  const std::vector<std::string> listed = lines(readFile(folder / "out"));
  ASSERT_EQ(listed.size(), 3u) << readFile(folder / "out");
  // Columns are as wide as their longest cell plus two spaces: "system" has six letters, so the
  // second column begins at the ninth character.
  EXPECT_EQ(listed[0], "UID     CHANNELS  NAME");
  EXPECT_EQ(listed[1], "system  2         system");
  EXPECT_EQ(listed[2], "eight   8         Eight Out");
}

// Polls every 100 ms for up to 20 seconds and returns the last status seen, running or not.
// Callers must check it themselves.
SoundHostStatus waitUntilRunning(SoundHostConnection& session) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  while (!status.running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = session.request(SoundHostRequest::status()).status;
  }
  return status;
}

// The parameter is the signal that ends the server: SIGTERM lets it shut down in order, SIGKILL
// gives it no chance to.
class AServerThatStops : public ::testing::TestWithParam<int> {};

TEST_P(AServerThatStops, LeavesAStalledEngineUntilItIsBack) {
  TempFolder folder;
  auto jack = std::make_unique<DummyJackServer>(folder, 256);
  jack_client_close(jack->openClient("probe"));  // the server answers
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);

  jack->stop(GetParam());
  // The old server object goes before another is made, since both answer under the same name.
  jack.reset();
  ASSERT_TRUE(service.waitForLog("output configuration changed — rebuilding")) << service.log();
  // Leaves time for the rebuild to be tried and to fail, so that the status shows the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Sent while no engine runs. The note must be counted as received now and be played after the
  // server's return.
  session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}}));
  const SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.problem, "The output wouldn't start: No JACK sound server is running.");
  EXPECT_EQ(status.midiReceived, 1) << "MIDI is still taken";

  // The server comes back under its name: the instrument plays again, with
  // no request of the client's.
  jack = std::make_unique<DummyJackServer>(folder, 256);
  const SoundHostStatus back = waitUntilRunning(session);
  EXPECT_TRUE(back.running) << service.log();
  EXPECT_FALSE(back.problem);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const SoundHostStatus played = session.request(SoundHostRequest::status()).status;
  // Still 1: the kept note is not counted again when it is handed to the new engine.
  EXPECT_EQ(played.midiReceived, 1);
  EXPECT_EQ(played.midiPlayed, 1) << "the note kept meanwhile plays";
  EXPECT_FALSE(session.request(SoundHostRequest::stop()).status.loaded);
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

// The suffixes become part of the test names, which gtest requires to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(JackRoutingTest, AServerThatStops, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "Terminated" : "Killed"; });

// Our left output as the server played it.
class LeftCapture {
 public:
  // JACK connects ports of active clients only, so the connection comes last. It is made just
  // once, here, so the service's left output must already exist. The buffer gets its full size up
  // front and the callback never allocates.
  LeftCapture(jack_client_t* client, std::size_t frames) : client_(client), samples_(frames) {
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, process, this);
    jack_activate(client_);
    jack_connect(client_, kLeft, jack_port_name(port_));
  }
  ~LeftCapture() { jack_client_close(client_); }

  // Waits until the capture is full.
  const std::vector<float>& samples() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Seeing the final count also makes the samples copied before it visible, as it pairs with the
    // callback's release store. Once full, the callback copies nothing more, so the returned
    // reference can be read while the client is active. On timeout the unfilled rest is zeros.
    while (filled_.load() < samples_.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return samples_;
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* capture = static_cast<LeftCapture*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(capture->port_, frames));
    const std::size_t at = capture->filled_.load(std::memory_order_relaxed);
    // The last cycle is cut to the room left. With 24000 frames and cycles of 256, 93 full cycles
    // give 23808 and the next one adds 192.
    const std::size_t n = std::min<std::size_t>(frames, capture->samples_.size() - at);
    std::copy(in, in + n, capture->samples_.begin() + static_cast<std::ptrdiff_t>(at));
    capture->filled_.store(at + n, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::atomic<std::size_t> filled_{0};
};

// The frequency of a steady tone from its rising zero crossings.
double toneFrequency(const std::vector<float>& samples, double sampleRate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Zero counts as the upper side, so a crossing that lands exactly on a zero sample is counted
    // once.
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  // N crossings enclose N - 1 periods. At 48000 Hz a 220 Hz tone has about 218.2 frames per
  // period, so half a second spans over a hundred of them and a one-frame error at either end
  // shifts the result by only about 0.01 Hz. Silence or a single crossing gives 0, which also
  // avoids dividing by zero.
  return crossings > 1 ? (crossings - 1) * sampleRate / static_cast<double>(last - first) : 0;
}

// The drone's 220 Hz comes from the rate the instrument was made at.
// A start reads the server's rate through the one client the engine plays
// on, whether an engine plays already or not.
TEST(JackRoutingTest, AStartOpensNoClientOfOursButTheOneItPlaysOn) {
  // Collects registrations of the service's clients and ignores departures. The callback runs on a
  // JACK thread, hence the lock. Matching by prefix also catches a suffixed name, which a second
  // client opened beside the first would get.
  struct Registrations {
    std::mutex lock;
    std::vector<std::string> ours;
    static void registered(const char* name, int yes, void* self) {
      auto* r = static_cast<Registrations*>(self);
      std::lock_guard<std::mutex> guard(r->lock);
      if (yes && std::string(name).rfind("Tonewhirl Sound Host", 0) == 0) r->ours.emplace_back(name);
    }
    std::vector<std::string> seen() {
      std::lock_guard<std::mutex> guard(lock);
      return ours;
    }
  } registrations;
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  jack_client_t* watch = jack.openClient("watch");
  // Set before activation and before the service starts, so no registration of the service's goes
  // unseen.
  jack_set_client_registration_callback(watch, Registrations::registered, &registrations);
  jack_activate(watch);
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");

  // The first start finds no engine and the second finds one playing, which covers both ways of
  // learning the server's rate.
  for (const char* plugin : {"Testbed: Click", "Testbed: Drone"}) {
    SoundHostConfig config;
    config.plugin = plugin;
    EXPECT_TRUE(session.request(SoundHostRequest::start(config)).status.running) << plugin;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // notices are asynchronous
  // Two starts, two registrations: a client opened just to ask for the rate would add an entry.
  // The second plain name also shows that the first client had gone before the next was opened.
  EXPECT_EQ(registrations.seen(), (std::vector<std::string>{"Tonewhirl Sound Host", "Tonewhirl Sound Host"}));
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  // Closed while the record its callback writes to still exists.
  jack_client_close(watch);
}

TEST(JackRoutingTest, AServerBackAtAnotherRateHearsTheInstrumentInTune) {
  TempFolder folder;
  auto jack = std::make_unique<DummyJackServer>(folder, 256, 48000);
  jack_client_close(jack->openClient("probe"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Drone";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);
  {
    // The inner block closes this client before its server is stopped below. 24000 frames are half
    // a second at 48000 Hz.
    LeftCapture capture(jack->openClient("capture"), 48000 / 2);
    EXPECT_NEAR(toneFrequency(capture.samples(), 48000), 220, 0.5);
  }

  jack.reset();
  jack = std::make_unique<DummyJackServer>(folder, 256, 44100);
  ASSERT_TRUE(waitUntilRunning(session).running) << service.log();
  LeftCapture capture(jack->openClient("capture"), 44100 / 2);
  // A drone still made for 48000 Hz would sound at 220 × 44100 / 48000 = 202.1 Hz here, far
  // outside the tolerance.
  EXPECT_NEAR(toneFrequency(capture.samples(), 44100), 220, 0.5) << service.log();
  EXPECT_NE(service.log().find("made Testbed: Drone again at 44100 Hz"), std::string::npos) << service.log();
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

TEST(JackRoutingTest, AServiceOnItsOwnOutputMovesToJackWhenAServerStarts) {
  TempFolder folder;
  // Built from the process id and the buffer size, so the 1024 must agree with the size given to
  // the server below.
  const std::string serverName = "tonewhirl-test-" + std::to_string(getpid()) + "-1024";
  // Must be set before the service is launched, because a child process takes its environment at
  // launch.
  setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);  // where the server below will answer
  // No audio argument is passed, which leaves the choice of output to the service.
  ServiceProcess service(folder, {"--socket", folder / "s.sock"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);

  DummyJackServer jack(folder, 1024);
  jack_client_t* probe = jack.openClient("probe");
  // The move is the service's own doing: its ports show, then the status follows once the new engine is in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  // Both signs are needed: the port can appear while the status still describes the old engine.
  // The loop gives up after 20 seconds and leaves the verdict to the checks below.
  while ((!jack_port_by_name(probe, kLeft) || status.bufferFrames != 1024) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = session.request(SoundHostRequest::status()).status;
  }
  EXPECT_TRUE(jack_port_by_name(probe, kLeft)) << service.log();
  // The probe is closed after its last lookup, as it is the client through which the port was
  // found.
  jack_client_close(probe);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.bufferFrames, 1024) << service.log();
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count as well: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(JackRoutingTest, ADeviceThatGoesIsLeftHalfASecondLaterAndPlayedOnAgainOnceBack) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  auto device = std::make_unique<EightChannelDevice>(jack.openClient("eight"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  config.outputDeviceUID = "eight";
  config.outputChannel = 2;
  ASSERT_EQ(session.request(SoundHostRequest::start(config)).status.deviceName, "eight");

  // Closes the device's client while the server and the service keep running.
  device.reset();
  ASSERT_TRUE(service.waitForLog("output configuration changed — rebuilding")) << service.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  EXPECT_EQ(status.problem, "That output has gone; playing on the default one.");
  // On the default output the status names no device, so the problem text is what tells the client
  // about the fallback.
  EXPECT_FALSE(status.deviceName);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(occurrences(service.log(), "output configuration changed — rebuilding"), 1u)
      << "eight ports going make one notice\n"
      << service.log();

  // The same client name means the same UID. No new start is sent: the service has to remember the
  // device it was asked for.
  device = std::make_unique<EightChannelDevice>(jack.openClient("eight"));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const SoundHostStatus back = session.request(SoundHostRequest::status()).status;
  EXPECT_EQ(back.deviceName, "eight") << "played on again once it is back";
  EXPECT_FALSE(back.problem);
  // The remembered channel counts too: the sound returns to the third pair, not the first.
  EXPECT_EQ(device->connections(), (std::vector<int>{-1, -1, 0, 1, -1, -1, -1, -1}));
  // The count covers the whole log: one rebuild for the departure and one for the return.
  EXPECT_EQ(occurrences(service.log(), "output configuration changed — rebuilding"), 2u) << service.log();
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

TEST(JackRoutingTest, ANewBufferSizeIsOneRebuild) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  jack_client_close(jack.openClient("probe"));  // the server answers
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  const SoundHostStatus before = session.request(SoundHostRequest::start(config)).status;
  // The starting size is asserted so that the later 512 proves a change.
  ASSERT_EQ(before.bufferFrames, 256);

  // Changes the buffer size of the running server from outside, without a restart and without the
  // service being told by its client.
  Child bufsize({"/usr/bin/jack_bufsize", "512"}, testEnvironment(folder), Redirects{});
  ASSERT_EQ(bufsize.waitForExit(), 0);
  ASSERT_TRUE(service.waitForLog("output configuration changed — rebuilding")) << service.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const SoundHostStatus after = session.request(SoundHostRequest::status()).status;
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.bufferFrames, 512);
  // The latency must be worked out again for the larger buffer, not kept from the first start.
  EXPECT_GT(after.latencyMilliseconds, before.latencyMilliseconds);
  EXPECT_EQ(occurrences(service.log(), "output configuration changed — rebuilding"), 1u) << service.log();
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

}  // namespace
}  // namespace tonewhirl
