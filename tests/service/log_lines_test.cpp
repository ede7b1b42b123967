// SPDX-License-Identifier: ISC
// What the real service tells its log about trouble: text from a client
// that tries to forge lines, a MIDI queue that overflows, an output that
// stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"
#include "tests/service/service_harness.hpp"
#include "tests/service/wav_recording.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Each log line: "<subsystem>[<category>] <level>: <text>".
const std::regex kLogLine(R"(^[^\s\[]+\[[a-z]+\] (notice|error|fault): .*)");

std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines(log)) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

class LogLinesTest : public ::testing::Test {
 protected:
  SoundHostConnection start(std::vector<std::string> extra = {}, const std::string& lv2Path = TEST_LV2_PATH) {
    std::vector<std::string> arguments = {"--socket", folder_ / "s.sock", "--audio", "null"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(folder_, arguments, "service.log", lv2Path);
    EXPECT_TRUE(service_->waitForLog("sound host up")) << service_->log();
    return SoundHostConnection::open(folder_ / "s.sock");
  }

  void finish(SoundHostConnection& session) {
    session.close();
    EXPECT_EQ(service_->process().waitForExit(), 0) << service_->log();
  }

  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(LogLinesTest, ControlCharactersFromAClientCannotForgeALine) {
  SoundHostConnection session = start({}, folder_ / "lv2");  // nothing installed: the start fails at once
  SoundHostConfig config;
  config.plugin = "Nekobi\nforged line\t\x1b[31m\\";
  session.request(SoundHostRequest::start(config));
  finish(session);

  const std::string log = service_->log();
  EXPECT_EQ(linesWith(log, R"(start: Nekobi\nforged line\t\x1b[31m\\)").size(), 1u) << log;
  for (const std::string& line : lines(log)) {
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
  }
}

// A data byte above 127 aborts some instruments (Calf's): what is no whole
// MIDI message never reaches one, and the batch's others play.
TEST_F(LogLinesTest, EventsThatAreNoWholeMidiMessageAreDroppedAndTold) {
  SoundHostConnection session = start();
  SoundHostConfig config;
  config.plugin = "click";
  ASSERT_FALSE(session.request(SoundHostRequest::start(config)).error);
  session.post(SoundHostRequest::midi({{0, {0x90, 0x80, 0x7f}}, {0, {0x90, 60, 100}}, {0, {}}}));
  ASSERT_TRUE(service_->waitForLog("[rack] error: dropped 2 events that were no whole MIDI message"))
      << service_->log();
  const SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  EXPECT_EQ(status.midiReceived, 1);
  finish(session);
}

TEST_F(LogLinesTest, AFullMidiQueueTellsHowManyEventsItRefusedAtMostOnceASecond) {
  SoundHostConnection session = start();
  SoundHostConfig config;
  config.plugin = "click";
  ASSERT_FALSE(session.request(SoundHostRequest::start(config)).error);

  // Notes an hour ahead: none leaves the queue while the test runs.
  const std::uint64_t later = hostTimeNow() + 3600'000'000'000ull;
  const auto notes = [later](std::size_t count) {
    return SoundHostRequest::midi(std::vector<SoundHostEvent>(count, SoundHostEvent{later, {0x90, 60, 100}}));
  };
  session.post(notes(5000));
  // The instrument's process takes the batch a moment later.
  ASSERT_TRUE(service_->waitForLog("the MIDI queue was full: refused 904 events")) << service_->log();
  EXPECT_EQ(session.request(SoundHostRequest::status()).status.midiReceived, 4096);

  // Within the second after that line the refusals are held, and then told
  // together even though the client has stopped sending.
  for (int i = 0; i < 3; ++i) session.post(notes(100));
  session.request(SoundHostRequest::status());
  ASSERT_TRUE(service_->waitForLog("the MIDI queue was full: refused 300 events")) << service_->log();
  finish(session);
  EXPECT_EQ(linesWith(service_->log(), "the MIDI queue was full").size(), 2u) << service_->log();
}

// The longest run of exact zeros between the first and the last sound.
std::size_t longestSilence(const std::string& wavPath) {
  std::size_t longest = 0, run = 0;
  bool sounded = false;
  for (const float sample : readWav(wavPath).left) {
    if (sample != 0.0f) {
      if (sounded) longest = std::max(longest, run);
      sounded = true;
      run = 0;
    } else {
      ++run;
    }
  }
  return longest;
}

bool everyThreadStopped(pid_t pid) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t state = stat.rfind(')') + 2;  // the state follows the name in parentheses
    if (state >= stat.size() || (stat[state] != 'T' && stat[state] != 't')) return false;
  }
  return true;
}

// A stop takes hold a moment after kill() returns, in a loaded sanitizer run
// tens of milliseconds later: until then the service goes on playing.
void waitUntilStopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!everyThreadStopped(pid)) {
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "the service did not stop";
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(LogLinesTest, TheNullOutputSkipsTheTimeItWasStoppedInsteadOfRacingThroughIt) {
  const std::string wav = folder_ / "take.wav";
  SoundHostConnection session = start({"--record", wav});
  SoundHostConfig config;
  config.plugin = "drone";
  config.level = 1.0;
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);
  std::this_thread::sleep_for(300ms);

  constexpr auto kStopped = 300ms;
  const pid_t pid = service_->instrumentProcess();  // where the null output's clock runs
  kill(pid, SIGSTOP);
  waitUntilStopped(pid);
  std::this_thread::sleep_for(kStopped);
  kill(pid, SIGCONT);
  ASSERT_TRUE(service_->waitForLog(" on the null output in the last ")) << service_->log();
  std::this_thread::sleep_for(200ms);
  finish(session);

  // The recording places each cycle at its host time: cycles rendered for
  // the time stopped would fill it with the drone, a skip leaves silence.
  const auto stoppedFrames = static_cast<std::size_t>(48000 * std::chrono::duration<double>(kStopped).count());
  const std::size_t twoPeriods = 2 * 256;
  EXPECT_GE(longestSilence(wav), stoppedFrames - 2 * twoPeriods);

  std::int64_t xruns = 0;
  const std::regex told(R"(\[audio\] error: (\d+) xruns? on the null output in the last \d+\.\d s)");
  for (const std::string& line : linesWith(service_->log(), " on the null output ")) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, told)) << line;
    xruns += std::stoll(match[1]);
  }
  EXPECT_GE(xruns, 1);
}

}  // namespace
}  // namespace tonewhirl
