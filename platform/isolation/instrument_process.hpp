// SPDX-License-Identifier: ISC
// One instrument's process as the service sees it: the helper program
// started with a control socket and the shared block, what it says, and
// how it ended. It never waits for the process without a deadline.
//
// Threads: call(), kill() and the destructor on one thread at a time (the
// main thread); the handlers run on the process's reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/unique_fd.hpp"
#include "platform/isolation/process_spawner.hpp"
#include "platform/isolation/shared_mapping.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

// Why an instrument's process ended.
enum class ProcessEnd {
  crashed,            // on its own: a signal, an exit we didn't ask for
  stoppedResponding,  // killed by us: a render or a request took too long
  asked,              // stopped or killed because we no longer need it
};

// A request the process didn't answer: it ended, or it took too long and
// was killed.
class ProcessGone : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class InstrumentProcess {
 public:
  struct Handlers {
    // Whether it made the instrument: nothing, or the reason it didn't.
    std::function<void(std::optional<std::string> failure)> made;
    std::function<void(const SoundHostStatus& status)> status;
    // Once, after the process has been reaped.
    std::function<void(ProcessEnd end)> ended;
  };

  // Starts program with arguments, the control socket as descriptor 3 and
  // the block as descriptor 4. Throws std::runtime_error with a sentence.
  // recordRate: the service's recording's, or 0.
  InstrumentProcess(ProcessSpawner& spawner, const std::string& program, std::vector<std::string> arguments,
                    double recordRate, Handlers handlers);
  // Kills the process if it still runs, and reaps it.
  ~InstrumentProcess();
  InstrumentProcess(const InstrumentProcess&) = delete;
  InstrumentProcess& operator=(const InstrumentProcess&) = delete;

  // Sends request and waits for the answer for up to timeout. A process
  // that doesn't answer in time is killed as stoppedResponding. Throws
  // ProcessGone.
  SoundHostReply call(const SoundHostRequest& request, std::chrono::milliseconds timeout);
  // Sends request, whose answer comes as a report: the one that asks the
  // process to make its instrument (a start naming the instrument's URI).
  void post(const SoundHostRequest& request, std::chrono::milliseconds timeout);
  // The reports from now on go to handlers; false, and nothing changed, when
  // the process has ended already.
  bool setHandlers(Handlers handlers);
  // Says why the process ends, and kills it unless signal is false (it is
  // about to be asked to stop).
  void kill(ProcessEnd why, bool signal = true);
  // Waits until the process has ended, up to timeout; false if it hasn't.
  bool waitForEnd(std::chrono::milliseconds timeout);

  InstrumentBlock& block() { return shared_.block(); }
  pid_t pid() const { return pid_; }
  // How it ended, for the log ("was ended by signal 11 (SIGSEGV)"); empty
  // while it runs.
  std::string howItEnded() const;

 private:
  void read();
  void handleFrame(std::uint64_t messageId, bool isReply, const std::vector<std::uint8_t>& payload);
  bool writeAll(const std::vector<std::uint8_t>& bytes, std::chrono::steady_clock::time_point deadline);
  void reap();
  void signalKill();
  Handlers currentHandlers() const;

  Handlers handlers_;  // guarded by lock_
  SharedBlock shared_;
  UniqueFd control_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;  // none where the kernel (or valgrind) has no pidfds

  mutable std::mutex lock_;
  std::condition_variable answered_;
  std::uint64_t lastRequest_ = 0;
  std::map<std::uint64_t, SoundHostReply> replies_;  // guarded by lock_
  bool ended_ = false;                               // guarded by lock_
  std::optional<ProcessEnd> endAsked_;               // guarded by lock_
  std::string howItEnded_;                           // guarded by lock_
  std::thread reader_;                               // last: starts once the rest exists
};

}  // namespace tonewhirl
