// SPDX-License-Identifier: ISC
// soundhostctl end to end: it starts the service on demand, the service
// stops by itself when soundhostctl's session ends, it plays MIDI files
// through a running service, it keeps an instrument's sound in files, and
// it says what each command takes.
#include <fcntl.h>
#include <glib.h>  // before smf.h, which includes it inside extern "C"
#include <gtest/gtest.h>
#include <poll.h>
#include <smf.h>
#include <sndfile.h>
#include <sys/file.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>

#include "platform/ipc/frame.hpp"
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

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// A sound for Whirl other than its default: the demo's.
const std::string kDeepSound = kSourceRoot / "demo" / "whirl-deep.sound";

std::vector<std::uint8_t> fileBytes(const std::string& path) {
  const std::string text = readFile(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Files a save left behind beside its target: their names go on past ".sound".
std::vector<std::string> halfWrittenSounds(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.find(".sound.") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Standard input on a terminal, where the shell reports a failed command and
// reads the next one instead of ending.
class Terminal {
 public:
  Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no terminal");
    path_ = ptsname(master_);
    // Held open so that what is typed waits for the program; no echo, since
    // nobody reads it back.
    device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (device_ < 0 || tcgetattr(device_, &settings) != 0) throw std::runtime_error("can't open " + path_);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(device_, TCSANOW, &settings);
  }
  ~Terminal() {
    close(device_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& path() const { return path_; }
  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the program wrote to the terminal until it ended, which it must
  // within kPatience.
  std::string readUntilExit(Child& program) {
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
      ended = !program.running();
      pollfd ready{master_, POLLIN, 0};
      while (poll(&ready, 1, ended ? 0 : 20) > 0) {
        char chunk[4096];
        const ssize_t count = read(master_, chunk, sizeof chunk);
        if (count <= 0) break;
        screen.append(chunk, static_cast<std::size_t>(count));
      }
    }
    return screen;
  }

 private:
  int master_;
  int device_ = -1;
  std::string path_;
};

// The environment with NAME set to value, in place of what it held.
std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const std::string& value) {
  std::erase_if(environment, [&](const std::string& variable) { return variable.rfind(name + "=", 0) == 0; });
  environment.push_back(name + "=" + value);
  return environment;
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
    return launchReading(folder_ / "stdin", arguments);
  }

  std::unique_ptr<Child> launchReading(const std::string& in, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "--service", SOUNDHOST_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return launchProgram(in, argv, testEnvironment(folder_));
  }

  std::unique_ptr<Child> launchProgram(const std::string& in, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment) {
    return std::make_unique<Child>(argv, environment, Redirects{in, folder_ / "stdout", folder_ / "stderr"});
  }

  // Any program, whole command line and environment given, input on its
  // standard input.
  Outcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const std::string& input = "") {
    std::ofstream(folder_ / "stdin") << input;
    return finished(*launchProgram(folder_ / "stdin", argv, environment));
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

// Each command is a session of its own: the next one meets a service that
// is stopping, or one that is starting, and must still be answered.
TEST_F(SoundhostctlTest, CommandsRightAfterEachOtherAreAllAnswered) {
  // The click alone, with the LV2 vocabulary it is described in, lists fast.
  std::filesystem::create_directories(folder_ / "lv2");
  std::filesystem::create_directory_symlink(TONEWHIRL_LV2_DIR "/tonewhirl-click.lv2", folder_ / "lv2/click.lv2");
  std::filesystem::create_directory_symlink("/usr/lib/lv2/core.lv2", folder_ / "lv2/core.lv2");
  for (int round = 0; round < 200; ++round) {
    for (const std::string command : {"start", "status"}) {
      const Outcome outcome =
          run(command == "start" ? std::vector<std::string>{"start", "Click"} : std::vector<std::string>{"status"});
      ASSERT_EQ(outcome.status, 0) << "round " << round << ", " << command << ": " << outcome.err << serviceLog();
    }
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 12; ++i) {
      const std::string err = folder_ / ("stderr-" + std::to_string(i));
      clients.push_back(std::make_unique<Child>(std::vector<std::string>{SOUNDHOSTCTL_BINARY, "--socket", socketPath(),
                                                                         "--service", SOUNDHOST_BINARY, "status"},
                                                testEnvironment(folder_), Redirects{.err = err}));
    }
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(clients[i]->waitForExit(), 0)
          << "round " << round << ", client " << i << ": " << readFile(folder_ / ("stderr-" + std::to_string(i)));
    }
  }
  // A service that one client started while another stopped may come up
  // after every client has gone, and wait for a first session: once those
  // starts are over, one more session ends whichever is up.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(run({"status"}).status, 0);
  EXPECT_TRUE(serviceGone());
}

// Services started side by side share a log. One that gave way may have
// written only the first part of its line when the client reads it: that is
// no fault of the client's own service, which then starts again.
TEST_F(SoundhostctlTest, AHalfWrittenLineInTheLogIsNoFault) {
  const std::filesystem::path service = folder_ / "half-a-line";
  std::ofstream(service) << "#!/bin/sh\n"
                         << "mkdir \"$0.once\" 2>/dev/null || exec " << SOUNDHOST_BINARY << " \"$@\"\n"
                         << "printf 'Tonewhirl[service] fault: couldn' >&2\n";
  std::filesystem::permissions(service, std::filesystem::perms::owner_all);
  Child client({SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "--service", service, "status"},
               testEnvironment(folder_), Redirects{.err = folder_ / "stderr"});
  const Outcome outcome = finished(client);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(serviceGone());
}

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
  const Outcome outcome = run({"shell"}, "status\n# a comment\n\nstatus\nlist\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "Nothing loaded\nSilent, MIDI 0 received, 0 played\n"
            "Nothing loaded\nSilent, MIDI 0 received, 0 played\n"
            "No instruments are installed.\n");
  EXPECT_TRUE(serviceGone());
  EXPECT_EQ(occurrences(serviceLog(), kUp), 1u) << serviceLog();

  // The notes reach the instrument the script started, in the same session.
  ServiceProcess& service = startService();
  const Outcome notes = run({"shell"}, "start Click\nnote C4 --length 0.05\nsleep 0.01\nnote 62\nstatus\n");
  EXPECT_EQ(notes.status, 0) << notes.err;
  const std::vector<std::string> printed = lines(notes.out);
  ASSERT_EQ(printed.size(), 4u) << notes.out;
  EXPECT_EQ(printed[2].rfind("Testbed: Click — playing", 0), 0u) << notes.out;
  EXPECT_NE(printed[3].find("MIDI 4 received"), std::string::npos) << notes.out;
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

// Each failure is one sentence on standard error, and the exit status says
// what kind: 1 the service said no or a file failed, 2 usage, 3 no service,
// 4 the instrument is not playing.
TEST_F(SoundhostctlTest, EachFailureIsASentenceWithAnExitStatusOfItsKind) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    bool instruments;  // a running service with the test instruments
    int status;
    std::string expectedOut;    // the start of standard output
    std::string expectedError;  // the start of the one line
  };
  const std::string midi = folder_ / "short.mid";
  writeMidiFile(midi, {{0, {0x90, 60, 100}}, {24, {0x80, 60, 0}}});
  std::filesystem::create_directory(folder_ / "a-folder");  // where a socket should be
  const std::string nothingLoaded = "Nothing loaded\nSilent, MIDI 0 received, 0 played\n";
  const Case cases[] = {
      {{"shell"},
       "status\nfrobnicate\nstatus\n",
       false,
       2,
       nothingLoaded,
       "soundhostctl: line 2: Unknown command \"frobnicate\". Type help to see the commands.\n"},
      {{"frobnicate"}, "", false, 2, "", "soundhostctl: Unknown command \"frobnicate\". Try --help.\n"},
      {{"sleep", "1"}, "", false, 2, "", "soundhostctl: Unknown command \"sleep\". Try --help.\n"},  // the shell's
      {{"shell"},
       "note 128\n",
       false,
       2,
       "",
       "soundhostctl: line 1: \"128\" is not a note; give 0 to 127 or a name such as C4 or F#3.\n"},
      {{"start", "Kars", "--level"}, "", false, 2, "", "soundhostctl: start: Missing argument for --level.\n"},
      {{}, "", false, 2, "", "soundhostctl: Say what to do, for example: soundhostctl status. Try --help.\n"},
      {{"--frobnicate", "status"}, "", false, 2, "", "soundhostctl: Unknown option --frobnicate.\n"},
      {{"start", "Nothing Such"}, "", false, 1, "", "soundhostctl: Nothing Such isn't installed on this Mac.\n"},
      {{"start", "Nekobbi"},
       "",
       true,
       1,
       "",
       "soundhostctl: Nekobbi isn't installed on this Mac. Did you mean \"Sean Bolton, falkTX: Nekobi\"?\n"},
      {{"play", midi, "--plugin", "Klick"},
       "",
       true,
       1,
       "",
       "soundhostctl: Klick isn't installed on this Mac. Did you mean \"Testbed: Click\"?\n"},
      {{"play", folder_ / "gone.mid"},
       "",
       false,
       1,
       "",
       "soundhostctl: Can't read " + folder_ / "gone.mid" + ": No such file or directory.\n"},
      {{"play", SOUNDHOST_BINARY},
       "",
       false,
       1,
       "",
       std::string("soundhostctl: ") + SOUNDHOST_BINARY + " is not a MIDI file that can be read.\n"},
      {{"play", midi, "--sound", folder_ / "gone.sound"},
       "",
       false,
       1,
       "",
       "soundhostctl: Can't read " + folder_ / "gone.sound" + ": No such file or directory.\n"},
      {{"--socket", folder_ / "a-folder", "status"},
       "",
       false,
       3,
       "",
       "soundhostctl: The sound host stopped as it started: couldn't listen: " + folder_ / "a-folder" +
           " exists and is not a socket; remove it or choose another path.\n"},
      {{"--socket", "/nonexistent/dir/x.sock", "status"},
       "",
       false,
       3,
       "",
       "soundhostctl: The folder /nonexistent/dir for the sound host's socket doesn't exist; create it or choose "
       "another socket path.\n"},
      {{"editor"}, "", false, 4, "", "soundhostctl: Nothing is loaded; start an instrument first.\n"},
      {{"note", "C4"}, "", false, 4, "", "soundhostctl: Nothing is loaded; start an instrument first.\n"},
      {{"start", "Drone"},
       "",
       true,
       0,
       "Testbed: Drone — playing",
       "The instrument plays only while a session is open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no command" : c.arguments[0] + " " + c.arguments.back() + " " + c.input);
    if (c.instruments) startService();
    const Outcome outcome = run(c.arguments, c.input);
    EXPECT_EQ(outcome.status, c.status);
    if (c.expectedOut.empty()) {
      EXPECT_EQ(outcome.out, "");
    } else {
      EXPECT_EQ(outcome.out.substr(0, c.expectedOut.size()), c.expectedOut);
    }
    EXPECT_EQ(outcome.err.substr(0, c.expectedError.size()), c.expectedError);
    EXPECT_EQ(occurrences(outcome.err, "\n"), 1u) << outcome.err;
    EXPECT_TRUE(serviceGone());
  }
}

// The service stops with the session, so a start on its own says how to keep
// playing; and "Whirl" picks our Whirl, not a test instrument.
TEST_F(SoundhostctlTest, StartOnItsOwnSaysTheInstrumentPlaysOnlyWhileASessionIsOpen) {
  startService();
  const Outcome outcome = run({"start", "Whirl"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("Tonewhirl: Whirl — playing", 0), 0u) << outcome.out;
  EXPECT_EQ(outcome.err,
            "The instrument plays only while a session is open, and this one ends now. To keep it playing, use "
            "soundhostctl shell, or play it from a MIDI keyboard with soundhostctl live NAME.\n");
  EXPECT_TRUE(serviceGone());

  startService();
  const Outcome inShell = run({"shell"}, "start Whirl\n");
  EXPECT_EQ(inShell.status, 0) << inShell.err;
  EXPECT_EQ(inShell.err, "");
  EXPECT_TRUE(serviceGone());
}

// On a terminal the shell edits lines: Up brings back the last one, also
// from an earlier run, Tab completes a command and an instrument's name, and
// errors point to help.
TEST_F(SoundhostctlTest, ShellOnATerminalHasHistoryAndCompletion) {
  std::vector<std::string> environment = testEnvironment(folder_);
  environment.emplace_back("TERM=xterm");
  environment.push_back("XDG_STATE_HOME=" + folder_ / "state");
  const auto typedOnATerminal = [&](const std::vector<std::string>& keys) {
    startService();
    Terminal terminal;
    Child shell({SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "--service", SOUNDHOST_BINARY, "shell"}, environment,
                Redirects{terminal.path(), terminal.path(), terminal.path()});
    for (const std::string& line : keys) terminal.type(line);
    std::string screen = terminal.readUntilExit(shell);
    EXPECT_EQ(shell.waitForExit(), 0) << screen;
    EXPECT_TRUE(serviceGone());
    return screen;
  };

  const std::string screen = typedOnATerminal({
      "status\r",
      "\x1b[A\r",      // Up: status again
      "stat\t\r",      // status a third time
      "start Wh\t\r",  // "Tonewhirl: Whirl", the one name with a word that starts so
      "frobnicate\r",
      "quit\r",
  });
  EXPECT_EQ(occurrences(screen, "Nothing loaded"), 3u) << screen;
  EXPECT_NE(screen.find("'Tonewhirl: Whirl' "), std::string::npos) << screen;  // put in whole, quoted
  EXPECT_NE(screen.find("Tonewhirl: Whirl — playing"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Unknown command \"frobnicate\". Type help to see the commands."), std::string::npos) << screen;

  // Up three times: before quit and frobnicate, the completed start.
  const std::string again = typedOnATerminal({"\x1b[A\x1b[A\x1b[A\r", "quit\r"});
  EXPECT_NE(again.find("Tonewhirl: Whirl — playing"), std::string::npos) << again;
}

// bash offers the commands, a command's options, and the installed
// instruments' names, quoted, from soundhostctl list.
TEST_F(SoundhostctlTest, BashCompletesCommandsOptionsAndInstrumentNames) {
  const std::string completion = kSourceRoot / "client" / "soundhostctl.bash-completion";
  const std::string script = "source " + completion +
                             "; COMP_WORDS=(soundhostctl --socket \"$1\" --service \"$2\" \"${@:3}\");"
                             " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _soundhostctl; echo \"${COMPREPLY[*]}\"";
  std::vector<std::string> environment = testEnvironment(folder_, TEST_LV2_PATH);
  for (std::string& variable : environment) {
    if (variable.rfind("PATH=", 0) == 0)
      variable.insert(5, std::filesystem::path(SOUNDHOSTCTL_BINARY).parent_path().string() + ":");
  }
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  const Case cases[] = {
      {{"st"}, "status start stop"},
      {{"start", "--l"}, "--level"},
      {{"start", "wh"}, "Tonewhirl:\\ Whirl"},
      {{"play", "x.mid", "--plugin", "cli"}, "Testbed:\\ Click"},
      {{"--v"}, "--version"},
      {{"status", "--"}, "--help"},
      {{"live", "--"}, "--midi-in --help"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", socketPath(), SOUNDHOST_BINARY};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Child bash(argv, environment, Redirects{.out = folder_ / "stdout", .err = folder_ / "stderr"});
    EXPECT_EQ(bash.waitForExit(), 0) << readFile(folder_ / "stderr");
    EXPECT_EQ(readFile(folder_ / "stdout"), c.expected + "\n") << c.words.back();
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
  EXPECT_NE(service.log().find("unloaded Testbed: Click"), std::string::npos) << service.log();
  const Clicks clicks = clicksIn(wav);
  ASSERT_EQ(clicks.frames.size(), std::size(kNoteStarts));
  for (std::size_t i = 1; i < clicks.frames.size(); ++i) {
    EXPECT_NEAR(clicks.frames[i] - clicks.frames[0], kNoteStarts[i] * clicks.sampleRate, 1.0) << "note " << i;
  }
}

// The session ends, and the instrument with it, only once its last note has
// died away: the recording fades out rather than breaking off.
TEST_F(SoundhostctlTest, PlayEndsAfterTheReleaseTailHasDiedAway) {
  const std::string midi = folder_ / "short.mid";
  const std::string wav = folder_ / "take.wav";
  writeMidiFile(midi, {{0, {0x90, 48, 110}}, {24, {0x80, 48, 0}}});
  ServiceProcess& service = startService({"--record", wav});
  // The deep sound's release sounds for about two seconds.
  const Outcome outcome = run({"play", midi, "--plugin", "Tonewhirl: Whirl", "--sound", kDeepSound});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();

  SF_INFO info{};
  const std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(wav.c_str(), SFM_READ, &info), &sf_close);
  ASSERT_TRUE(file);
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  ASSERT_EQ(sf_readf_float(file.get(), samples.data(), info.frames), info.frames);
  const auto audible = [](float sample) { return std::abs(sample) > 1e-5f; };  // the meter's threshold
  const auto last = std::find_if(samples.rbegin(), samples.rend(), audible);
  ASSERT_NE(last, samples.rend()) << "Whirl never sounded";
  const auto window = static_cast<std::ptrdiff_t>(0.02 * info.samplerate * info.channels);
  const float loudest = std::abs(*std::max_element(last, last + std::min(window, samples.rend() - last),
                                                   [](float a, float b) { return std::abs(a) < std::abs(b); }));
  EXPECT_LT(loudest, 1e-4f) << "the sound broke off instead of dying away";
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
  EXPECT_NE(service.log().find("unloaded Testbed: Click"), std::string::npos) << service.log();
}

TEST_F(SoundhostctlTest, SaveAndLoadKeepTheInstrumentsSound) {
  const std::string original = folder_ / "original.sound";
  const std::string deep = folder_ / "deep.sound";
  const std::string restored = folder_ / "restored.sound";
  std::ofstream(restored) << "an older file, to be replaced";
  ServiceProcess& service = startService();

  const Outcome outcome = run({"shell"}, "start 'Tonewhirl: Whirl'\nsave " + original + "\nload " + kDeepSound +
                                             "\nsave " + deep + "\nload " + original + "\nsave " + restored + "\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::vector<std::uint8_t> kept = fileBytes(original);
  ASSERT_FALSE(kept.empty());
  const auto saved = [](const std::string& path) {
    return "Saved the sound of Tonewhirl: Whirl to " + path + " (" + std::to_string(fileBytes(path).size()) +
           " bytes).";
  };
  const std::vector<std::string> printed = lines(outcome.out);
  ASSERT_EQ(printed.size(), 7u) << outcome.out;
  EXPECT_EQ(printed[0].rfind("Tonewhirl: Whirl — playing", 0), 0u) << printed[0];
  EXPECT_EQ(std::vector(printed.begin() + 2, printed.end()),
            (std::vector<std::string>{saved(original), "Loaded the sound from " + kDeepSound + ".", saved(deep),
                                      "Loaded the sound from " + original + ".", saved(restored)}));
  EXPECT_NE(fileBytes(deep), kept) << "loading the deep sound changed nothing";
  EXPECT_EQ(fileBytes(restored), kept) << "loading the saved sound back didn't bring it back";
  EXPECT_EQ(halfWrittenSounds(folder_.path()), std::vector<std::string>{});
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

TEST_F(SoundhostctlTest, PlayKeepsAnInstrumentItFoundWithItsSoundAndStopsOneItStarted) {
  const std::string midi = folder_ / "short.mid";
  writeMidiFile(midi, {{0, {0x90, 60, 100}}, {24, {0x80, 60, 0}}});
  std::filesystem::create_directory(folder_ / "a-folder");  // where a socket should be
  const std::string before = folder_ / "before.sound";
  const std::string after = folder_ / "after.sound";
  const std::string loaded = "Loaded the sound from " + kDeepSound + ".";
  const std::string played = "Played " + midi + " to the end";
  const auto startsWith = [](const std::string& line, const std::string& start) { return line.rfind(start, 0) == 0; };
  {
    SCOPED_TRACE("Whirl playing before");
    ServiceProcess& service = startService();
    // The second play counts its own two messages, not the first one's panic.
    const Outcome outcome = run({"shell"}, "start 'Tonewhirl: Whirl'\nload " + kDeepSound + "\nsave " + before +
                                               "\nplay " + midi + "\nplay " + midi + "\nsave " + after + "\nstatus\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(fileBytes(after), fileBytes(before));
    EXPECT_EQ(occurrences(outcome.out, played + " (0:00): 2 events sent; MIDI 2 received, 2 played;"), 2u)
        << outcome.out;
    const std::vector<std::string> printed = lines(outcome.out);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_TRUE(startsWith(*(printed.end() - 2), "Tonewhirl: Whirl — playing")) << outcome.out;
    EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  }
  {
    SCOPED_TRACE("nothing loaded before");
    ServiceProcess& service = startService();
    const Outcome outcome = run({"shell"}, "play " + midi + " --sound " + kDeepSound + "\nstatus\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> printed = lines(outcome.out);
    ASSERT_GE(printed.size(), 4u);
    EXPECT_EQ(printed.front(), loaded) << "the sound goes in before the first note";
    EXPECT_TRUE(startsWith(*(printed.end() - 3), played)) << outcome.out;
    EXPECT_EQ(*(printed.end() - 2), "Nothing loaded") << outcome.out;
    EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  }
}

TEST_F(SoundhostctlTest, SoundTroubleIsASentenceAndTheSessionGoesOn) {
  const std::string midi = folder_ / "short.mid";
  writeMidiFile(midi, {{0, {0x90, 60, 100}}, {24, {0x80, 60, 0}}});
  std::filesystem::create_directory(folder_ / "a-folder");  // where a socket should be
  const std::string noSound = folder_ / "notes.txt";
  std::ofstream(noSound) << "This is no sound.\n";
  // Exactly as large as a message may be: with the request around it, more.
  const std::string huge = folder_ / "huge.sound";
  { std::ofstream create(huge); }
  std::filesystem::resize_file(huge, kMaxPayloadBytes);
  const std::string unsaved = folder_ / "unsaved.sound";
  const std::string nowhere = folder_ / "no-folder/x.sound";
  ServiceProcess& service = startService();

  struct Step {
    std::string line;
    std::string error;  // empty: the line works
  };
  const Step steps[] = {
      // Play starts Whirl and, failing, stops it: nothing is loaded below.
      {"play " + midi + " --sound " + noSound, "That data isn't a saved sound."},
      {"save " + unsaved, "Nothing is loaded."},
      {"load " + noSound, "Nothing is loaded."},
      {"start 'Tonewhirl: Whirl'", ""},
      {"load " + folder_ / "gone.sound", "Can't read " + folder_ / "gone.sound" + ": No such file or directory."},
      {"load " + noSound, "That data isn't a saved sound."},
      {"load " + huge, "That is more than the 64 MiB a message to the sound host may hold; nothing was sent."},
      {"save " + nowhere, "Can't write " + nowhere + ": No such file or directory."},
      {"status", ""},
  };
  Terminal terminal;
  std::string expectedErrors;
  for (const Step& step : steps) {
    terminal.type(step.line + "\n");
    if (!step.error.empty()) expectedErrors += step.error + "\n";
  }
  terminal.type("quit\n");

  const Outcome outcome = finished(*launchReading(terminal.path(), {"shell"}));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, expectedErrors);
  // Whirl as start left it and as status still finds it.
  EXPECT_EQ(occurrences(outcome.out, "Tonewhirl: Whirl — playing"), 2u) << outcome.out;
  EXPECT_FALSE(std::filesystem::exists(unsaved));
  EXPECT_EQ(halfWrittenSounds(folder_.path()), std::vector<std::string>{});
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  EXPECT_EQ(occurrences(service.log(), kUp), 1u) << service.log();
}

// COMMAND --help and -h print what the command takes, with the synopsis its
// usage error names, and need no service; --help lists every command.
TEST_F(SoundhostctlTest, EveryCommandSaysWhatItTakes) {
  // Each command used wrongly: the usage error names its synopsis.
  const std::vector<std::string> wrongUses[] = {
      {"status", "now"}, {"list", "all"},   {"devices", "all"}, {"start"}, {"stop", "now"},
      {"panic", "now"},  {"editor", "now"}, {"note"},           {"save"},  {"load"},
      {"play"},          {"live"},          {"shell", "now"},
  };
  const Outcome overall = run({"--help"});
  EXPECT_EQ(overall.status, 0) << overall.err;
  for (const std::vector<std::string>& wrong : wrongUses) {
    const std::string& command = wrong[0];
    SCOPED_TRACE(command);
    const Outcome misused = run(wrong);
    EXPECT_EQ(misused.status, 2);
    const std::string usagePrefix = "soundhostctl: Usage: ";
    ASSERT_EQ(misused.err.rfind(usagePrefix + command, 0), 0u) << misused.err;
    const std::string synopsis = misused.err.substr(usagePrefix.size(), misused.err.size() - usagePrefix.size() - 1);
    // Its summary follows on the line, or below a long synopsis.
    EXPECT_TRUE(overall.out.find("\n  " + synopsis + " ") != std::string::npos ||
                overall.out.find("\n  " + synopsis + "\n") != std::string::npos)
        << overall.out;

    const Outcome help = run({command, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(lines(help.out).at(0), "Usage: soundhostctl " + synopsis);
    EXPECT_GT(lines(help.out).size(), 2u) << "no more than the usage: " << help.out;
    const Outcome shortHelp = run({command, "-h"});
    EXPECT_EQ(shortHelp.status, 0) << shortHelp.err;
    EXPECT_EQ(shortHelp.out, help.out);
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath() + ".log")) << "a service was started";
}

// The shell's help lists what the shell takes, and help COMMAND is what
// COMMAND --help prints.
TEST_F(SoundhostctlTest, ShellHelpListsWhatTheShellTakes) {
  const Outcome outcome = run({"shell"}, "help\nhelp start\nstart --help\nsave -h\nhelp live\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "soundhostctl: line 5: Unknown command \"live\". Type help to see the commands.\n");
  const std::string list = outcome.out.substr(0, outcome.out.find("Usage: "));
  for (const std::string taken : {"status", "list", "devices", "start", "stop", "panic", "editor", "note", "save",
                                  "load", "play", "sleep", "help", "quit"})
    EXPECT_NE(list.find("\n  " + taken), std::string::npos) << taken << " is missing:\n" << list;
  for (const std::string untaken : {"shell", "live"})
    EXPECT_EQ(list.find("\n  " + untaken), std::string::npos) << untaken << " is listed:\n" << list;

  // The same text, without the program's name.
  const auto inTheShell = [this](const std::string& command) {
    std::string help = run({command, "--help"}).out;
    return help.replace(help.find("soundhostctl "), std::string("soundhostctl ").size(), "");
  };
  EXPECT_EQ(outcome.out, list + inTheShell("start") + inTheShell("start") + inTheShell("save"));
}

TEST_F(SoundhostctlTest, VersionIsTheProjects) {
  const std::string project = readFile(kSourceRoot / "CMakeLists.txt");
  std::smatch version;
  ASSERT_TRUE(std::regex_search(project, version, std::regex(R"(project\([^)]*VERSION ([0-9.]+))")));
  const Outcome outcome = run({"--version"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "soundhostctl " + version[1].str() + "\n");
}

// In the shell no shell expands ~, so soundhostctl does; and the files it
// names are absolute, wherever it ran.
TEST_F(SoundhostctlTest, FileNamesInTheShellMayStartWithTheHomeFolder) {
  const std::string home = folder_ / "home";
  const std::string work = folder_ / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  writeMidiFile(home + "/short.mid", {{0, {0x90, 60, 100}}, {24, {0x80, 60, 0}}});
  startService();
  const Outcome outcome = runProgram(
      {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", work, SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "shell"},
      withVariable(testEnvironment(folder_), "HOME", home),
      "start 'Tonewhirl: Whirl'\nsave ~/kept.sound\nload ~/kept.sound\nsave here.sound\n"
      "play ~/short.mid --sound ~/kept.sound\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string kept = home + "/kept.sound";
  EXPECT_FALSE(fileBytes(kept).empty());
  EXPECT_EQ(fileBytes(work + "/here.sound"), fileBytes(kept));
  const std::string saidOnce[] = {
      "Saved the sound of Tonewhirl: Whirl to " + kept + " (",
      "Saved the sound of Tonewhirl: Whirl to " + work + "/here.sound (",
      "Played " + home + "/short.mid to the end",
  };
  for (const std::string& said : saidOnce) EXPECT_EQ(occurrences(outcome.out, said), 1u) << said << "\n" << outcome.out;
  EXPECT_EQ(occurrences(outcome.out, "Loaded the sound from " + kept + ".\n"), 2u) << outcome.out;
  EXPECT_EQ(service_->process().waitForExit(), 0) << service_->log();
}

// Without --service, and with none on PATH: the service beside soundhostctl
// (as installed), else the one built with it, where the build tree puts it
// relative to soundhostctl's folder.
TEST_F(SoundhostctlTest, FindsTheServiceBesideItElseTheOneBuiltWithIt) {
  std::filesystem::create_directory(folder_ / "empty");
  const std::vector<std::string> environment = withVariable(testEnvironment(folder_), "PATH", folder_ / "empty");
  {
    SCOPED_TRACE("in the build tree");
    const Outcome outcome = runProgram({SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "status"}, environment);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(serviceGone());
  }
  // A copy of the build tree elsewhere, with services that say they ran.
  const std::filesystem::path builtProgram = SOUNDHOSTCTL_BINARY;
  const std::filesystem::path programFolder = std::filesystem::path(folder_ / "tree") / "client";
  const std::filesystem::path serviceFolder =
      (programFolder /
       std::filesystem::path(SOUNDHOST_BINARY).parent_path().lexically_relative(builtProgram.parent_path()))
          .lexically_normal();
  std::filesystem::create_directories(programFolder);
  std::filesystem::create_directories(serviceFolder);
  const std::string program = programFolder / builtProgram.filename();
  std::filesystem::copy_file(builtProgram, program);
  const auto placeService = [](const std::filesystem::path& folder) {
    const std::filesystem::path service = folder / "tonewhirl-soundhost";
    std::ofstream(service) << "#!/bin/sh\n: > \"$0.ran\"\nexec " << SOUNDHOST_BINARY << " \"$@\"\n";
    std::filesystem::permissions(service, std::filesystem::perms::owner_all);
    return service.string() + ".ran";
  };
  const std::string builtRan = placeService(serviceFolder);
  {
    SCOPED_TRACE("the tree moved");
    const Outcome outcome = runProgram({program, "--socket", socketPath(), "status"}, environment);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(builtRan));
    EXPECT_TRUE(serviceGone());
  }
  std::filesystem::remove(builtRan);
  const std::string besideRan = placeService(programFolder);
  {
    SCOPED_TRACE("one beside it too");
    const Outcome outcome = runProgram({program, "--socket", socketPath(), "status"}, environment);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(besideRan));
    EXPECT_FALSE(std::filesystem::exists(builtRan));
    EXPECT_TRUE(serviceGone());
  }
}

}  // namespace
}  // namespace tonewhirl
