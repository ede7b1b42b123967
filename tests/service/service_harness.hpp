// SPDX-License-Identifier: ISC
// Runs the real programs for the service tests and benchmarks, each
// service in a temporary runtime folder of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_folder.hpp"

extern char** environ;

namespace tonewhirl::harness {

using testing::TempFolder;

using namespace std::chrono_literals;

// Generous: only a hung program ever meets it.
inline constexpr auto kPatience = std::chrono::seconds(20);

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// What a service under test sees: its own runtime and cache folders, the instruments
// on lv2Path (none when empty), no JACK server started on its behalf, its
// log on stderr.
inline std::vector<std::string> testEnvironment(const TempFolder& folder, const std::string& lv2Path = "") {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (name != "XDG_RUNTIME_DIR" && name != "XDG_CACHE_HOME" && name != "LV2_PATH" && name != "JOURNAL_STREAM" &&
        name != "TONEWHIRL_SERVICE_ID" && name != "LISTEN_FDS" && name != "LISTEN_PID")
      environment.push_back(variable);
  }
  std::filesystem::create_directories(folder / "lv2");
  environment.push_back("XDG_RUNTIME_DIR=" + folder.path());
  environment.push_back("XDG_CACHE_HOME=" + folder / "cache");
  environment.push_back("LV2_PATH=" + (lv2Path.empty() ? folder / "lv2" : lv2Path));
  environment.emplace_back("JACK_NO_START_SERVER=1");
  return environment;
}

struct Redirects {
  std::string in = "/dev/null";
  std::string out = "/dev/null";
  std::string err = "/dev/null";
};

// Services started from now on end by the signal of a crash, as they would
// unsanitized, rather than in AddressSanitizer's report.
inline void letCrashesEndTheirProcess() {
  const char* options = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":handle_segv=0").c_str(), 1);
}

// A started program, killed if it still runs when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const Redirects& redirects) {
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("can't fork");
    if (pid_ == 0) {
      redirect(redirects.in, O_RDONLY, STDIN_FILENO);
      redirect(redirects.out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
      redirect(redirects.err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitForExit();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    reap(WNOHANG);
    return !status_;
  }

  // The exit status (128 + signal number after a signal), or nothing when
  // the program still runs after timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return status_;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
  }

  static void redirect(const std::string& path, int flags, int target) {
    const int fd = open(path.c_str(), flags, 0600);
    if (fd >= 0 && fd != target) {
      dup2(fd, target);
      close(fd);
    }
  }

  void reap(int options) {
    if (status_) return;
    int raw = 0;
    if (waitpid(pid_, &raw, options) != pid_) return;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The service binary run with arguments; stderr (its log) goes to a file.
class ServiceProcess {
 public:
  ServiceProcess(const TempFolder& folder, const std::vector<std::string>& arguments,
                 const std::string& logName = "service.log", const std::string& lv2Path = "")
      : logPath_(freshFile(folder / logName)),
        child_(withBinary(arguments), testEnvironment(folder, lv2Path), Redirects{.err = logPath_}) {}

  Child& process() { return child_; }
  std::string log() const { return readFile(logPath_); }

  // The service's children: the instruments' processes.
  std::vector<pid_t> instrumentProcesses() {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(child_.pid()) + "/task";
    std::error_code missing;
    for (const auto& task : std::filesystem::directory_iterator(tasks, missing)) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid = 0; in >> pid;) children.push_back(pid);
    }
    return children;
  }
  // The one instrument process, once there is one; -1 after kPatience.
  pid_t instrumentProcess() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const std::vector<pid_t> children = instrumentProcesses(); children.size() == 1) return children[0];
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Whether text appeared in the log before the service ended.
  bool waitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log().find(text) == std::string::npos) {
      if (!child_.running() || std::chrono::steady_clock::now() > deadline)
        return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // No line of an earlier service may pass for this one's.
  static std::string freshFile(const std::string& path) {
    std::filesystem::remove(path);
    return path;
  }

  static std::vector<std::string> withBinary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), SOUNDHOST_BINARY);
    return arguments;
  }

  std::string logPath_;
  Child child_;
};

}  // namespace tonewhirl::harness
