// SPDX-License-Identifier: ISC
// An X server of a test's own: Xvfb on a free display number, with openbox
// managing its screen when the test needs a window manager. DISPLAY names
// it while it lives; the server and the window manager end with it. Logs
// go to a temporary folder of its own.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_folder.hpp"

extern char** environ;

namespace tonewhirl::testing {

// Generous: only a server that hangs ever meets it.
inline constexpr auto kServerPatience = std::chrono::seconds(20);

// The full path of a program on PATH, or "" when there is none.
inline std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// A program running in the background with its output in a log file;
// ended with SIGTERM (SIGKILL when it won't) when this goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const std::string& logPath) {
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("can't start " + arguments[0]);
  }
  ~BackgroundProgram() { stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (exited_) return false;
    int status = 0;
    exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return !exited_;
  }

  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
};

// Errors on a connection are counted instead of ending the process, while
// this lives: for looking at windows that may go at any moment. Xlib's
// handler is the whole process's, so main thread only.
class QuietXErrors {
 public:
  explicit QuietXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    count() = 0;
    previous_ = XSetErrorHandler([](Display*, XErrorEvent*) {
      ++count();
      return 0;
    });
  }
  ~QuietXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  QuietXErrors(const QuietXErrors&) = delete;
  QuietXErrors& operator=(const QuietXErrors&) = delete;

  // Errors so far, after the server answered everything sent.
  int errors() {
    XSync(display_, False);
    return count();
  }

 private:
  static int& count() {
    static int errors = 0;
    return errors;
  }

  Display* display_;
  XErrorHandler previous_ = nullptr;
};

class XvfbDisplay {
 public:
  static bool available() { return !findProgram("Xvfb").empty(); }
  static bool windowManagerAvailable() { return !findProgram("openbox").empty(); }

  // From number on, the first display that has neither a socket nor a lock
  // file.
  static int unusedDisplayNumber(int number) {
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           std::filesystem::exists(lockPath(number)))
      ++number;
    return number;
  }

  XvfbDisplay() {
    const std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) throw std::runtime_error("Xvfb is not installed");
    // Tests running side by side start apart; a server that lost the race
    // for a number ends, and the next number is tried.
    int number = 100 + getpid() % 500;
    for (int attempt = 0; attempt < 50 && !display_; ++attempt, ++number) {
      number = unusedDisplayNumber(number);
      name_ = ":" + std::to_string(number);
      server_ = std::make_unique<BackgroundProgram>(
          std::vector<std::string>{xvfb, name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
          inheritedEnvironment(), folder_ / "xvfb.log");
      if (!waitForServer(number)) server_.reset();
    }
    if (!display_) throw std::runtime_error("Xvfb did not start: " + readLog("xvfb.log"));
    if (const char* old = getenv("DISPLAY")) oldDisplay_ = old;
    setenv("DISPLAY", name_.c_str(), 1);
  }

  ~XvfbDisplay() {
    stop();
    oldDisplay_ ? setenv("DISPLAY", oldDisplay_->c_str(), 1) : unsetenv("DISPLAY");
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }
  const TempFolder& folder() const { return folder_; }
  // The test's own connection, for looking at what others put on screen.
  Display* display() const { return display_; }

  // openbox with its default settings; returns once it manages the screen.
  void startWindowManager() {
    const std::string openbox = findProgram("openbox");
    if (openbox.empty()) throw std::runtime_error("openbox is not installed");
    const std::string home = folder_ / "home";
    std::filesystem::create_directories(home);
    std::vector<std::string> environment = inheritedEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      std::erase_if(environment,
                    [name](const std::string& entry) { return entry.starts_with(std::string(name) + "="); });
    }
    environment.push_back("DISPLAY=" + name_);
    environment.push_back("HOME=" + home);
    environment.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    environment.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    environment.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    windowManager_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{openbox, "--sm-disable"}, environment,
                                                         folder_ / "openbox.log");
    // openbox announces itself before it takes windows on, and drops the
    // requests that came too early: only a window it manages tells that it
    // is ready.
    const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
    while (!managed(probe)) {
      if (!windowManager_->running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("openbox did not start: " + readLog("openbox.log"));
      XMapWindow(display_, probe);
      XFlush(display_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(display_, probe);
    XSync(display_, False);
  }

  // Ends the window manager and the server now, closing display() first.
  void stop() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    windowManager_.reset();
    server_.reset();
  }

 private:
  std::string readLog(const std::string& name) const {
    std::ifstream in(folder_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

  static std::vector<std::string> inheritedEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable = *entry;
      if (!variable.starts_with("DISPLAY=")) environment.push_back(variable);
    }
    return environment;
  }

  // Whether the server we started answers on number; a server of another
  // test on the same number doesn't count.
  bool waitForServer(int number) {
    const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
    while (server_->running() && std::chrono::steady_clock::now() < deadline) {
      if (lockOwner(number) == server_->pid()) {
        display_ = XOpenDisplay(name_.c_str());
        if (display_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static pid_t lockOwner(int number) {
    std::ifstream lock(lockPath(number));
    long pid = -1;
    return lock >> pid ? static_cast<pid_t>(pid) : -1;
  }

  // Whether a window manager put window in a frame of its own.
  bool managed(Window window) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    return parent != root;
  }

  TempFolder folder_;
  std::string name_;
  std::optional<std::string> oldDisplay_;
  std::unique_ptr<BackgroundProgram> server_;
  std::unique_ptr<BackgroundProgram> windowManager_;
  Display* display_ = nullptr;
};

}  // namespace tonewhirl::testing
