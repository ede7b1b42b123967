// SPDX-License-Identifier: ISC
// Real instruments through the real service, on the null output.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <regex>

#include "client/connection.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/clock/host_clock.hpp"
#include "tests/service/service_harness.hpp"
#include "tests/service/wav_recording.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Runs a service process on the null output and plays test instruments through it, judging it by
// its replies, its log and the WAV file it records. The fixture's start() launches the process and
// hands back an open session; finish() closes that session and waits for the exit. Tests make
// their requests between the two and read the recording after the exit. The last test runs a
// second service by hand, in a folder of its own, to prove that a captured sound carries its files
// along.
SoundHostConfig named(const std::string& plugin) {
  SoundHostConfig config;
  config.plugin = plugin;
  config.level = 1.0;
  return config;
}

class InstrumentsTest : public ::testing::Test {
 protected:
  // A service on the null output; extra arguments go to its command line.
  SoundHostConnection start(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--socket", folder_ / "s.sock", "--audio", "null"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(folder_, arguments, "service.log", TEST_LV2_PATH);
    // A failed wait is recorded without leaving the function, because gtest's ASSERT macros can't
    // be used where a value is returned.
    EXPECT_TRUE(service_->waitForLog("sound host up")) << service_->log();
    return SoundHostConnection::open(folder_ / "s.sock");
  }

  // Ends the session and waits for the service to stop.
  void finish(SoundHostConnection& session) {
    session.close();
    // A non-zero exit status fails the test too, with the log as the message. After this the log
    // and any recording are no longer being written.
    EXPECT_EQ(service_->process().waitForExit(), 0) << service_->log();
  }

  // Declared before the service so that it is destroyed after it: the process object goes while
  // its folder still exists.
  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(InstrumentsTest, StartChoosesAmongTheInstalledInstruments) {
  SoundHostConnection session = start();
  const SoundHostReply list = session.request(SoundHostRequest::listInstruments());
  ASSERT_TRUE(list.instruments);
  EXPECT_NE(std::find(list.instruments->begin(), list.instruments->end(), "Testbed: Click"), list.instruments->end());

  // The request gives part of the name in lower case; the status must answer with the full name as
  // listed.
  SoundHostReply reply = session.request(SoundHostRequest::start(named("click")));
  EXPECT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ(reply.status.pluginName, "Testbed: Click");
  EXPECT_TRUE(reply.status.running);
  EXPECT_EQ(reply.status.sampleRate, 48000);
  // One buffer of 256 frames at 48 frames per millisecond is 5.333 ms.
  EXPECT_NEAR(reply.status.latencyMilliseconds, 256 / 48.0, 1e-9);

  reply = session.request(SoundHostRequest::start(named("broken")));
  EXPECT_EQ(reply.error, "Testbed: Broken didn't load: It refused to start at 48000 Hz.");
  EXPECT_EQ(reply.status.pluginName, "Testbed: Click") << "a failed start keeps what was loaded";

  // An instrument that takes no MIDI still loads and runs. The complaint arrives as a problem in
  // the status, not as a failed start.
  reply = session.request(SoundHostRequest::start(named("drone")));
  EXPECT_EQ(reply.status.problem, "Testbed: Drone doesn't take MIDI.");
  EXPECT_TRUE(reply.status.running);

  EXPECT_FALSE(session.request(SoundHostRequest::stop()).status.loaded);
  finish(session);
  const std::string log = service_->log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(start: \d+ instruments listed after \d+\.\ds)"))) << log;
  EXPECT_NE(log.find("load failed: It refused to start at 48000 Hz."), std::string::npos) << log;
  EXPECT_NE(log.find("loaded Testbed: Click"), std::string::npos) << log;
}

// The host time at which the recording's first frame plays, from the log.
std::uint64_t firstFrameTime(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex(R"(first frame plays at host time (\d+))"))) {
    throw std::runtime_error("no recording line in the log");
  }
  // The match points into the log text, so the number is converted while that text is still alive.
  return std::stoull(match[1]);
}

TEST_F(InstrumentsTest, NotesSoundAtTheirHostTimeInTheRecording) {
  const std::string wav = folder_ / "take.wav";
  SoundHostConnection session = start({"--record", wav});
  ASSERT_FALSE(session.request(SoundHostRequest::start(named("click"))).error);

  // Notes a little ahead, at odd offsets; the second set of notes runs with a
  // timing offset of +10 ms.
  const std::uint64_t base = hostTimeNow() + 300'000'000;
  std::vector<std::uint64_t> asked;
  std::vector<SoundHostEvent> notes;
  // The spacing of 23.456789 ms is about 1125.93 frames at 48000 Hz, so successive notes fall at
  // different fractions of a frame and rounding is tested along with timing.
  for (int i = 0; i < 20; ++i) {
    asked.push_back(base + static_cast<std::uint64_t>(i) * 23'456'789);
    notes.push_back({asked.back(), {0x90, 60, 100}});
  }
  session.post(SoundHostRequest::midi(notes));
  // The last note is due 300 + 19 × 23.457 = 745.7 ms after the base was computed from, so it has
  // played before the next start changes the offset.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  SoundHostConfig later = named("click");
  later.offsetSeconds = 0.010;
  // A second start in the same session, while the recording goes on in the same file: one
  // first-frame time serves both sets of notes.
  ASSERT_FALSE(session.request(SoundHostRequest::start(later)).error);
  const std::uint64_t offsetAsked = hostTimeNow() + 200'000'000;
  session.post(SoundHostRequest::midi({{offsetAsked, {0x90, 61, 100}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  finish(session);

  const Recording recording = readWav(wav);
  const std::uint64_t first = firstFrameTime(service_->log());
  std::vector<double> clicks;
  for (std::size_t i = 0; i < recording.left.size(); ++i) {
    if (recording.left[i] != 0.0f) clicks.push_back(static_cast<double>(i));
  }
  // Click answers a note with a single non-zero sample, so 20 notes and the offset one must leave
  // 21. The loop below indexes both lists and relies on this count.
  ASSERT_EQ(clicks.size(), asked.size() + 1);
  // The subtraction is done in whole nanoseconds before converting, which keeps full precision. It
  // is unsigned, so the host time must not lie before the first frame. For example, 10 ms after it
  // is frame 480 at 48000 Hz.
  const auto frameOf = [&](std::uint64_t hostTime) {
    return static_cast<double>(hostTime - first) * recording.sampleRate / 1e9;
  };
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_LE(std::fabs(clicks[i] - frameOf(asked[i])), 1.0) << "note " << i;
  }
  // The note was asked for at its plain time; the configured offset must make it sound 10,000,000
  // ns later.
  EXPECT_LE(std::fabs(clicks.back() - frameOf(offsetAsked + 10'000'000)), 1.0) << "offset note";
}

// Memo reads a restored file back through its worker, whose answer reaches
// it after its next run(): a capture at once holds the restored sound all
// the same.
TEST_F(InstrumentsTest, ACaptureRightAfterARestoreHoldsTheRestoredSound) {
  const GVariantStateArchiver archiver;
  SoundHostConnection session = start();
  ASSERT_FALSE(session.request(SoundHostRequest::start(named("memo"))).error);
  const StateDictionary quiet =
      archiver.unarchiveDictionary(*session.request(SoundHostRequest::captureState()).state).value();
  StateDictionary loud = quiet;
  // std::get returns a reference into the copy, so this changes the loud sound and leaves the
  // quiet one as captured.
  std::get<StateDictionary>(loud.at("files").value)["memo/loudness.txt"] = StateData{'0', '.', '5', '\n'};
  // Rounds alternate, beginning with the loud sound on an instrument that holds the quiet one.
  // Every restore is thus a real change, and a capture that still held the previous sound would
  // differ. There is no pause between restore and capture on purpose.
  for (int round = 0; round < 10; ++round) {
    const StateDictionary& sound = round % 2 == 0 ? loud : quiet;
    ASSERT_FALSE(session.request(SoundHostRequest::restoreState(archiver.archive(sound))).error);
    const StateDictionary captured =
        archiver.unarchiveDictionary(*session.request(SoundHostRequest::captureState()).state).value();
    EXPECT_EQ(captured.at("files"), sound.at("files")) << "round " << round;
  }
  finish(session);
}

TEST_F(InstrumentsTest, ASoundWithItsFilesTravelsToAnotherService) {
  const GVariantStateArchiver archiver;
  SoundHostConnection first = start();
  ASSERT_FALSE(first.request(SoundHostRequest::start(named("memo"))).error);
  SoundHostReply reply = first.request(SoundHostRequest::captureState());
  ASSERT_TRUE(reply.state) << reply.error.value_or("");
  // A louder Memo: the same sound with another file, read back through the
  // instrument's worker once restored.
  StateDictionary louder = archiver.unarchiveDictionary(*reply.state).value();
  std::get<StateDictionary>(louder.at("files").value)["memo/loudness.txt"] = StateData{'0', '.', '5', '\n'};
  ASSERT_FALSE(first.request(SoundHostRequest::restoreState(archiver.archive(louder))).error);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reply = first.request(SoundHostRequest::captureState());
  ASSERT_TRUE(reply.state);
  // Copied out because the reply is reused for the second service's answers.
  const std::vector<std::uint8_t> travelling = *reply.state;
  EXPECT_EQ(archiver.unarchiveDictionary(travelling).value().at("files"), louder.at("files"));
  finish(first);

  // The second service gets a separate folder, so the loudness file has to reach it inside the
  // state bytes.
  TempFolder elsewhere;
  const std::string wav = elsewhere / "take.wav";
  ServiceProcess second(elsewhere, {"--socket", elsewhere / "s.sock", "--audio", "null", "--record", wav},
                        "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(second.waitForLog("sound host up")) << second.log();
  SoundHostConnection session = SoundHostConnection::open(elsewhere / "s.sock");
  ASSERT_FALSE(session.request(SoundHostRequest::start(named("memo"))).error);
  reply = session.request(SoundHostRequest::restoreState(travelling));
  EXPECT_FALSE(reply.error) << *reply.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Host time 0 is long past, so the note is due at once and has the following 100 ms to sound.
  session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // finish() acts on the fixture's own service, so this one is ended by hand. The exit comes
  // before the recording is read.
  session.close();
  EXPECT_EQ(second.process().waitForExit(), 0) << second.log();

  EXPECT_NE(second.log().find("restored " + std::to_string(travelling.size()) + " bytes via document state"),
            std::string::npos)
      << second.log();
  const Recording recording = readWav(wav);
  // With the level at 1.0 the peak is the instrument's own loudness, which must equal the 0.5
  // written in the restored file.
  EXPECT_FLOAT_EQ(*std::max_element(recording.left.begin(), recording.left.end()), 0.5f)
      << "the second service's instrument read the file that came with the sound";
}

}  // namespace
}  // namespace tonewhirl
