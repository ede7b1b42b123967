// SPDX-License-Identifier: ISC
#include "platform/crash/crash_report.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace tonewhirl {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kLineBytes = 512;

// The line up to the signal number, prepared ahead: a signal handler may
// not format or allocate. Two buffers, so that the one a handler reads is
// never the one being written.
struct Prepared {
  std::array<char, kLineBytes> text{};
  std::size_t length = 0;
};
std::array<Prepared, 2> prepared;
std::atomic<int> current{0};
std::string subsystemName;
CrashScope scope = CrashScope::service;

void prepare(const std::string& instrumentName) {
  const int next = 1 - current.load(std::memory_order_relaxed);
  std::string line = subsystemName;
  if (instrumentName.empty()) {
    line += "[service] fault: the sound host crashed (signal ";  // nobody else to blame
  } else if (scope == CrashScope::service) {
    line += "[service] fault: " + instrumentName + " crashed the sound host (signal ";
  } else {
    line += "[rack] fault: " + instrumentName + " crashed its own process (signal ";
  }
  Prepared& target = prepared[static_cast<std::size_t>(next)];
  target.length = std::min(line.size(), kLineBytes);
  std::memcpy(target.text.data(), line.data(), target.length);
  current.store(next, std::memory_order_release);
}

void writeAll(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void report(int signal) {
  const Prepared& line = prepared[static_cast<std::size_t>(current.load(std::memory_order_acquire))];
  writeAll(line.text.data(), line.length);
  char number[8];
  std::size_t digits = 0;
  for (int n = signal; n > 0 && digits < sizeof number; n /= 10)
    number[sizeof number - 1 - digits++] = static_cast<char>('0' + n % 10);
  writeAll(number + sizeof number - digits, digits);
  writeAll(")\n", 2);
  // The handler was reset on entry: the signal now ends the process.
  raise(signal);
}

}  // namespace

void installCrashReport(const std::string& subsystem, CrashScope ending) {
  subsystemName = subsystem;
  scope = ending;
  prepare("");
  // A stack of its own, so that a stack overflow on the main thread is
  // reported too.
  static std::array<char, 64 * 1024> alternateStack;
  stack_t stack{};
  stack.ss_sp = alternateStack.data();
  stack.ss_size = alternateStack.size();
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = report;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void setCrashSubject(const std::string& instrumentName) { prepare(instrumentName); }

}  // namespace tonewhirl
