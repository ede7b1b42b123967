// soundhostctl end to end: it starts the service on demand, the service
// stops by itself when soundhostctl's session ends, and it plays MIDI files
// through a running service.
#include <fcntl.h>
#include <glib.h>  // before smf.h, which includes it inside extern "C"
#include <gtest/gtest.h>
#include <smf.h>
#include <sndfile.h>
#include <sys/file.h>

#include <algorithm>
#include <memory>

#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

constexpr const char* kUp = "sound host up";
constexpr const char* kStopping = "Tonewhirl went away — stopping";

// A MIDI file's event, at a time in pulses.
struct PulseEvent {
  int pulses;
  std::vector<std::uint8_t> bytes;
};

constexpr int kPulsesPerQuarter = 96;

std::vector<std::uint8_t> tempo(int microsecondsPerQuarter) {
  const auto byte = [&](int shift) { return static_cast<std::uint8_t>(microsecondsPerQuarter >> shift); };
  return {0xFF, 0x51, 0x03, byte(16), byte(8), byte(0)};
}

// Four notes, the last two after the tempo halves: they start at 0, 0.25,
// 0.5 and 1 s. Under them runs a stream of mod wheel moves, more in any
// second than the service's queue holds.
constexpr double kNoteStarts[] = {0, 0.25, 0.5, 1.0};
constexpr int kLastPulse = 336;
constexpr int kMovesPerPulse = 20;

std::vector<PulseEvent> fourNotesOverAStream() {
  std::vector<PulseEvent> events = {
      {0, tempo(250'000)},    {0, {0x90, 60, 100}},        {48, {0x80, 60, 0}},    {96, {0x90, 62, 100}},
      {144, {0x80, 62, 0}},   {192, tempo(500'000)},       {192, {0x90, 64, 100}}, {240, {0x80, 64, 0}},
      {288, {0x90, 65, 100}}, {kLastPulse, {0x80, 65, 0}},
  };
  for (int pulse = 0; pulse < kLastPulse; ++pulse) {
    for (int move = 0; move < kMovesPerPulse; ++move)
      events.push_back({pulse, {0xB0, 1, static_cast<std::uint8_t>(move)}});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const PulseEvent& a, const PulseEvent& b) { return a.pulses < b.pulses; });
  return events;
}

void writeMidiFile(const std::string& path, const std::vector<PulseEvent>& events) {
  const std::unique_ptr<smf_t, decltype(&smf_delete)> smf(smf_new(), &smf_delete);
  ASSERT_EQ(smf_set_ppqn(smf.get(), kPulsesPerQuarter), 0);
  smf_track_t* track = smf_track_new();  // the file owns it
  smf_add_track(smf.get(), track);
  for (PulseEvent event : events) {  // a copy: libsmf takes the bytes by non-const pointer
    smf_track_add_event_pulses(
        track, smf_event_new_from_pointer(event.bytes.data(), static_cast<int>(event.bytes.size())), event.pulses);
  }
  ASSERT_EQ(smf_save(smf.get(), path.c_str()), 0);
}

struct Clicks {
  double sampleRate = 0;
  std::vector<double> frames;  // where the left channel is not silent
};

Clicks clicksIn(const std::string& wav) {
  SF_INFO info{};
  const std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(wav.c_str(), SFM_READ, &info), &sf_close);
  if (!file) throw std::runtime_error("can't read " + wav);
  Clicks clicks{static_cast<double>(info.samplerate), {}};
  std::vector<float> frame(static_cast<std::size_t>(info.channels));
  for (sf_count_t at = 0; sf_readf_float(file.get(), frame.data(), 1) == 1; ++at) {
    if (frame[0] != 0.0f) clicks.frames.push_back(static_cast<double>(at));
  }
  return clicks;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class SoundhostctlTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
  };

  std::string socketPath() const { return folder_ / "s.sock"; }

  std::unique_ptr<Child> launch(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::ofstream(folder_ / "stdin") << input;
    std::vector<std::string> argv{SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "--service", SOUNDHOST_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Child>(argv, testEnvironment(folder_),
                                   Redirects{folder_ / "stdin", folder_ / "stdout", folder_ / "stderr"});
  }

  Outcome finished(Child& child) {
    const std::optional<int> status = child.waitForExit();
    return Outcome{status, readFile(folder_ / "stdout"), readFile(folder_ / "stderr")};
  }

  Outcome run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return finished(*launch(arguments, input));
  }

  // The service holds the lock on its socket for its whole life.
  bool serviceGone() const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      const int fd = open((socketPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
      const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) close(fd);
      if (free) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string serviceLog() const { return readFile(socketPath() + ".log"); }

  // A service that soundhostctl finds running: on the null output, with the
  // test instruments.
  ServiceProcess& startService(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"--socket", socketPath(), "--audio", "null"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(folder_, arguments, "service.log", TEST_LV2_PATH);
    EXPECT_TRUE(service_->waitForLog(kUp)) << service_->log();
    return *service_;
  }

  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SoundhostctlTest, StatusStartsTheServiceWhichStopsWithTheSession) {
  const Outcome outcome = run({"status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Nothing loaded\nSilent, MIDI 0 received, 0 played\n");
  EXPECT_TRUE(serviceGone());
  const std::string log = serviceLog();
  ASSERT_NE(log.find(kUp), std::string::npos) << log;
  EXPECT_GT(log.find(kStopping), log.find(kUp)) << log;
}

TEST_F(SoundhostctlTest, ShellRunsAScriptFromStandardInputInOneSession) {
  const Outcome outcome = run({"shell"}, "status\n# a comment\n\nnote C4 --length 0.05\nsleep 0.01\nstatus\nlist\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "Nothing loaded\nSilent, MIDI 0 received, 0 played\n"
            "Nothing loaded\nSilent, MIDI 2 received, 0 played\n"
            "No instruments are installed.\n");
  EXPECT_TRUE(serviceGone());
  EXPECT_EQ(occurrences(serviceLog(), kUp), 1u) << serviceLog();
}

TEST_F(SoundhostctlTest, BadInputIsASentenceOnStandardErrorAndStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string expectedOut;
    std::string expectedError;  // the start of the one line
  };
  const Case cases[] = {
      {{"shell"}, "status\nfrobnicate\nstatus\n", "Nothing loaded\nSilent, MIDI 0 received, 0 played\n",
       "soundhostctl: line 2: Unknown command \"frobnicate\". Try --help.\n"},
      {{"shell"}, "note 128\n", "",
       "soundhostctl: line 1: \"128\" is not a note; give 0 to 127 or a name such as C4 or F#3.\n"},
      {{"start", "Kars", "--level"}, "", "", "soundhostctl: start: Missing argument for --level.\n"},
      {{"start", "Nothing Such"}, "", "", "soundhostctl: Nothing Such isn't installed"},
      {{}, "", "", "soundhostctl: Say what to do, for example: soundhostctl status. Try --help.\n"},
      {{"play", folder_ / "gone.mid"}, "", "",
       "soundhostctl: Can't read " + folder_ / "gone.mid" + ": No such file or directory.\n"},
      {{"play", SOUNDHOST_BINARY}, "", "",
       std::string("soundhostctl: ") + SOUNDHOST_BINARY + " is not a MIDI file that can be read.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no command" : c.arguments[0] + " " + c.input);
    const Outcome outcome = run(c.arguments, c.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.expectedOut);
    EXPECT_EQ(outcome.err.substr(0, c.expectedError.size()), c.expectedError);
    EXPECT_EQ(occurrences(outcome.err, "\n"), 1u) << outcome.err;
    EXPECT_TRUE(serviceGone());
  }
}

TEST_F(SoundhostctlTest, PlayKeepsTheFilesTimingThroughATempoChange) {
  const std::string midi = folder_ / "four.mid";
  const std::string wav = folder_ / "take.wav";
  writeMidiFile(midi, fourNotesOverAStream());
  ServiceProcess& service = startService({"--record", wav});

  const Outcome outcome = run({"play", midi, "--plugin", "click"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.find('\r'), std::string::npos) << "no terminal rewriting into a file";
  const std::string sent = std::to_string(8 + kLastPulse * kMovesPerPulse);
  const std::string summary = "Played " + midi + " to the end (0:01): " + sent + " events sent; MIDI " + sent +
                              " received, " + sent + " played;";
  EXPECT_EQ(lines(outcome.out).back().substr(0, summary.size()), summary) << outcome.out;

  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  EXPECT_NE(service.log().find("unloaded Tonewhirl: Click"), std::string::npos) << service.log();
  const Clicks clicks = clicksIn(wav);
  ASSERT_EQ(clicks.frames.size(), std::size(kNoteStarts));
  for (std::size_t i = 1; i < clicks.frames.size(); ++i) {
    EXPECT_NEAR(clicks.frames[i] - clicks.frames[0], kNoteStarts[i] * clicks.sampleRate, 1.0) << "note " << i;
  }
}

TEST_F(SoundhostctlTest, CtrlCStopsAPlayAndEndsTheSession) {
  const std::string midi = folder_ / "long.mid";
  writeMidiFile(midi, {{0, {0x90, 60, 100}}, {kPulsesPerQuarter * 240, {0x80, 60, 0}}});  // 2 minutes
  ServiceProcess& service = startService();
  const std::unique_ptr<Child> child = launch({"play", midi, "--plugin", "click"});

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (readFile(folder_ / "stdout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // the first progress line: it plays
  kill(child->pid(), SIGINT);

  const Outcome outcome = finished(*child);
  EXPECT_EQ(outcome.status, 130) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string summary = "Stopped " + midi + " at ";
  EXPECT_EQ(lines(outcome.out).back().substr(0, summary.size()), summary) << outcome.out;
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  EXPECT_NE(service.log().find("unloaded Tonewhirl: Click"), std::string::npos) << service.log();
}

}  // namespace
}  // namespace tonewhirl
