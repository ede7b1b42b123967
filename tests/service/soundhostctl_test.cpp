// soundhostctl end to end: it starts the service on demand, and the service
// stops by itself when soundhostctl's session ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>

#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

constexpr const char* kUp = "sound host up";
constexpr const char* kStopping = "Tonewhirl went away — stopping";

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

  Outcome run(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::ofstream(folder_ / "stdin") << input;
    std::vector<std::string> argv{SOUNDHOSTCTL_BINARY, "--socket", socketPath(), "--service", SOUNDHOST_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child(argv, testEnvironment(folder_), Redirects{folder_ / "stdin", folder_ / "stdout", folder_ / "stderr"});
    const std::optional<int> status = child.waitForExit();
    return Outcome{status, readFile(folder_ / "stdout"), readFile(folder_ / "stderr")};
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

  TempFolder folder_;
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

}  // namespace
}  // namespace tonewhirl
