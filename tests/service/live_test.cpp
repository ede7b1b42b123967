// SPDX-License-Identifier: ISC
// soundhostctl live on a real JACK server: a keyboard client sends notes at
// frames of its choosing, live passes them on, and a capture client hears
// each one the same time after it was sent.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <numeric>

#include "client/connection.hpp"
#include "tests/service/dummy_jack_server.hpp"
#include "tests/service/jack_capture.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// A MIDI keyboard: on request, note-ons at frames a little apart, each with
// the host time of its frame. Real-time safe: all memory is taken up front.
class Keyboard {
 public:
  static constexpr int kNotes = 16;

  explicit Keyboard(jack_client_t* client) : client_(client) {
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, process, this);
    jack_activate(client_);
  }
  ~Keyboard() { jack_client_close(client_); }

  // Plays kNotes from the next cycle on; sent() has them once played().
  void play() {
    sent_.store(0);
    playing_.store(true);
  }
  bool played() const { return sent_.load() == kNotes; }
  std::vector<double> sentTimes() const { return {sentTimes_.begin(), sentTimes_.begin() + sent_.load()}; }

 private:
  // About 31 ms apart, so that the notes fall on every frame of a cycle.
  static constexpr jack_nframes_t kSpacing = 1499;
  static constexpr jack_nframes_t kLeadIn = 4800;

  static int process(jack_nframes_t frames, void* self) {
    auto* keyboard = static_cast<Keyboard*>(self);
    void* buffer = jack_port_get_buffer(keyboard->port_, frames);
    jack_midi_clear_buffer(buffer);
    if (!keyboard->playing_.load()) {
      keyboard->firstFrame_ = 0;
      return 0;
    }
    const jack_nframes_t cycle = jack_last_frame_time(keyboard->client_);
    if (keyboard->firstFrame_ == 0) keyboard->firstFrame_ = cycle + kLeadIn;
    const double cycleStart = cycleStartHostNs(keyboard->client_);
    const double nsPerFrame = 1e9 / jack_get_sample_rate(keyboard->client_);
    int sent = keyboard->sent_.load();
    for (; sent < kNotes; ++sent) {
      const jack_nframes_t at = keyboard->firstFrame_ + static_cast<jack_nframes_t>(sent) * kSpacing - cycle;
      if (at >= frames) break;
      const jack_midi_data_t noteOn[] = {0x90, 60, 100};
      jack_midi_event_write(buffer, at, noteOn, sizeof noteOn);
      keyboard->sentTimes_[static_cast<std::size_t>(sent)] = cycleStart + at * nsPerFrame;
    }
    keyboard->sent_.store(sent);
    if (sent == kNotes) keyboard->playing_.store(false);
    return 0;
  }

  jack_client_t* client_;
  jack_port_t* port_ = nullptr;
  std::atomic<bool> playing_{false};
  std::atomic<int> sent_{0};
  jack_nframes_t firstFrame_ = 0;  // the process thread's own
  std::array<double, kNotes> sentTimes_{};
};

// The latency live states, in ms, from its second line.
double statedLatencyMs(const std::string& output) {
  const std::string lead = "Each event sounds ";
  const std::size_t at = output.find(lead);
  return at == std::string::npos ? -1 : std::stod(output.substr(at + lead.size()));
}

class LiveTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LiveTest, KeysFromAJackMidiPortSoundAConstantStatedTimeAfterTheyArrive) {
  TempFolder folder;
  DummyJackServer jack(folder, GetParam());
  CaptureClient capture(jack.openClient("capture"));
  Keyboard keyboard(jack.openClient("keyboard"));
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  Child live(
      {SOUNDHOSTCTL_BINARY, "--socket", folder / "s.sock", "live", "Testbed: Click", "--midi-in", "keyboard:out"},
      testEnvironment(folder), Redirects{.out = folder / "live.out", .err = folder / "live.err"});
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (statedLatencyMs(readFile(folder / "live.out")) < 0 && live.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const double statedNs = statedLatencyMs(readFile(folder / "live.out")) * 1e6;
  ASSERT_GT(statedNs, 0) << readFile(folder / "live.out") << readFile(folder / "live.err");
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  const double outputLatencyNs = session.request(SoundHostRequest::status()).status.latencyMilliseconds * 1e6;
  ASSERT_TRUE(capture.connectFrom("Tonewhirl Sound Host:out_left"));

  // A note lands up to one sample early; the keyboard, live, the service and
  // the capture each read JACK's whole-microsecond clock: a microsecond each.
  const double oneSampleNs = 1e9 / 48000;
  const double allowedNs = oneSampleNs + 4000;
  std::vector<std::string> misses;
  int takes = 0;
  // A take with late cycles says nothing about live's timing: take another.
  do {
    ++takes;
    capture.record();
    keyboard.play();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    capture.pause();
    const std::vector<double> clicks = capture.clickTimes();
    const std::vector<double> sent = keyboard.sentTimes();
    misses.clear();
    if (clicks.size() != sent.size() || sent.size() != Keyboard::kNotes)
      misses.push_back(std::to_string(clicks.size()) + " clicks for " + std::to_string(sent.size()) + " keys");
    std::vector<double> latencies;
    for (std::size_t i = 0; i < std::min(clicks.size(), sent.size()); ++i)
      latencies.push_back(clicks[i] + outputLatencyNs - sent[i]);
    if (!latencies.empty()) {
      const auto [low, high] = std::minmax_element(latencies.begin(), latencies.end());
      if (*high - *low > allowedNs)
        misses.push_back("the latency varies by " + std::to_string((*high - *low) / oneSampleNs) + " samples");
      for (double latency : latencies) {
        // The stated figure is rounded to 10 us.
        if (std::fabs(latency - statedNs) > allowedNs + 5000)
          misses.push_back("a key sounded " + std::to_string(latency / 1e6) + " ms after it arrived, not " +
                           std::to_string(statedNs / 1e6));
      }
    }
  } while (!misses.empty() && capture.xruns() > 0 && takes < 5);
  for (const std::string& miss : misses) ADD_FAILURE() << miss;

  kill(live.pid(), SIGINT);
  EXPECT_EQ(live.waitForExit(), 0) << readFile(folder / "live.err");
  // Every key passed on and played, none dropped.
  const std::string keys = std::to_string(takes * Keyboard::kNotes);
  EXPECT_NE(
      readFile(folder / "live.out").find("Stopped Testbed: Click: MIDI " + keys + " received, " + keys + " played.\n"),
      std::string::npos)
      << readFile(folder / "live.out");
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0);
}

// What live says when it can't play, before it starts the instrument.
TEST(LiveRefusals, NamesWhatIsWrongAndWhatToDo) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  jack_client_close(jack.openClient("probe"));  // once the server answers
  struct Case {
    std::vector<std::string> words;
    std::string message;
    int exitStatus;
  };
  const Case cases[] = {
      {{"live"}, "soundhostctl: Usage: live NAME [--midi-in PORT]\n", 2},
      {{"live", "Kars", "--midi"}, "soundhostctl: Usage: live NAME [--midi-in PORT]\n", 2},
      // Last: its session was the service's only one, and the service ends with it.
      {{"live", "Testbed: Click", "--midi-in", "nobody:out"},
       "soundhostctl: There is no MIDI output port \"nobody:out\"; jack_lsp -t lists the ports and their types.\n",
       1},
  };
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {SOUNDHOSTCTL_BINARY, "--socket", folder / "s.sock"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    Child live(arguments, testEnvironment(folder), Redirects{.err = folder / "live.err"});
    EXPECT_EQ(live.waitForExit(), c.exitStatus) << c.words.back();
    EXPECT_EQ(readFile(folder / "live.err"), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, LiveTest, ::testing::Values(256u, 1024u),
                         [](const auto& info) { return std::to_string(info.param) + "_frames"; });

}  // namespace
}  // namespace tonewhirl
